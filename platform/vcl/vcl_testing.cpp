// The windows' side of vcl_testing.h: the focus order, a resize by the user and images of
// what the windows show. (The offscreen display and the boxes are the application's and
// the message box's, in vcl_app.cpp.) Part of the toolkit library, so that tests and
// tools reach Qt only through it; the program never calls any of it.
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <functional>
#include <utility>

#include "vcl_impl.h"
#include "vcl_testing.h"

namespace vcl_testing {

using namespace vcl;  // written in the toolkit's own names, as the rest of it is

std::vector<std::string> FocusOrder(const TForm& form) {
  std::vector<std::string> order;
  QWidget* window = WidgetOf(form);
  if (window == nullptr) return order;
  std::vector<std::pair<const QWidget*, std::string>> names;
  std::function<void(const TWinControl&)> collect = [&](const TWinControl& parent) {
    for (const TControl* control : parent.Controls()) {
      if (const QWidget* widget = WidgetOf(*control)) names.emplace_back(widget, control->Name());
      if (const auto* inner = dynamic_cast<const TWinControl*>(control)) collect(*inner);
    }
  };
  collect(form);
  // The chain is a ring through every widget of the window: one round is at most as long
  // as the window has widgets.
  const qsizetype widget_count = window->findChildren<QWidget*>().size();
  QWidget* const start = window->focusWidget() != nullptr ? window->focusWidget() : window;
  QWidget* widget = start;
  for (qsizetype step = 0; step <= widget_count; ++step, widget = widget->nextInFocusChain()) {
    if (widget == nullptr || (step > 0 && widget == start)) break;
    // What Qt's Tab skips: the window, widgets that take no focus from it, hand it on,
    // or cannot have it now.
    if (widget == window || (widget->focusPolicy() & Qt::TabFocus) != Qt::TabFocus ||
        widget->focusProxy() != nullptr || !widget->isEnabled() || !widget->isVisibleTo(window))
      continue;
    const auto named = std::find_if(names.begin(), names.end(),
                                    [widget](const auto& entry) { return entry.first == widget; });
    order.push_back(named != names.end()
                        ? named->second
                        : "(" + std::string(widget->metaObject()->className()) + ")");
  }
  return order;
}

void ResizeAsUser(TForm& form, int width, int height) {
  // The window manager sizes the client area; the frame around it is FrameWidth x
  // FrameHeight.
  if (QWidget* window = WidgetOf(form)) window->resize(width - FrameWidth, height - FrameHeight);
  Application->ProcessMessages();
}

namespace {

bool SavePng(const QImage& image, const std::string& path) {
  return image.save(QString::fromLocal8Bit(path.c_str()), "PNG");
}

QPixmap Drawn(const TControl& control) {
  QWidget* widget = WidgetOf(control);
  return widget != nullptr ? widget->grab() : QPixmap();
}

}  // namespace

bool SaveImage(const TControl& control, const std::string& path) {
  return SavePng(Drawn(control).toImage(), path);
}

bool SaveWindowImage(const TForm& form, const std::string& path) {
  const QPixmap client = Drawn(form);
  // Borders of half the frame's width each side, the rest of the frame's height above
  // the client area: the caption bar.
  const int border = FrameWidth / 2;
  const int caption = FrameHeight - border;
  QImage image(form.Width(), form.Height(), QImage::Format_RGB32);
  image.fill(QColor(0x3a, 0x6e, 0xa5));
  QPainter painter(&image);
  painter.setPen(Qt::white);
  QFont font("Arial");
  font.setPixelSize(13);
  font.setBold(true);
  painter.setFont(font);
  // The caption bar shows the program's icon, as a window manager draws it, then the caption.
  int caption_left = border + 4;
  const QIcon icon = QApplication::windowIcon();
  if (!icon.isNull()) {
    painter.drawPixmap(caption_left, (caption - 16) / 2, icon.pixmap(16, 16));
    caption_left += 16 + 4;
  }
  painter.drawText(QRect(caption_left, 0, image.width(), caption), Qt::AlignVCenter,
                   ToQt(form.Caption()));
  painter.drawPixmap(border, caption, client);
  painter.end();
  return SavePng(image, path);
}

}  // namespace vcl_testing
