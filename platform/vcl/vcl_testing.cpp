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

namespace vcl::Testing {

std::vector<std::string> FocusOrder(const TForm& Form) {
  std::vector<std::string> Order;
  QWidget* Window = WidgetOf(Form);
  if (Window == nullptr) return Order;
  std::vector<std::pair<const QWidget*, std::string>> Names;
  std::function<void(const TWinControl&)> Collect = [&](const TWinControl& Parent) {
    for (const TControl* Control : Parent.Controls()) {
      if (const QWidget* W = WidgetOf(*Control)) Names.emplace_back(W, Control->Name());
      if (const auto* Inner = dynamic_cast<const TWinControl*>(Control)) Collect(*Inner);
    }
  };
  Collect(Form);
  // The chain is a ring through every widget of the window: one round is at most as long
  // as the window has widgets.
  const qsizetype Widgets = Window->findChildren<QWidget*>().size();
  QWidget* const Start = Window->focusWidget() != nullptr ? Window->focusWidget() : Window;
  QWidget* W = Start;
  for (qsizetype Step = 0; Step <= Widgets; ++Step, W = W->nextInFocusChain()) {
    if (W == nullptr || (Step > 0 && W == Start)) break;
    // What Qt's Tab skips: the window, widgets that take no focus from it, hand it on,
    // or cannot have it now.
    if (W == Window || (W->focusPolicy() & Qt::TabFocus) != Qt::TabFocus ||
        W->focusProxy() != nullptr || !W->isEnabled() || !W->isVisibleTo(Window))
      continue;
    const auto Named = std::find_if(Names.begin(), Names.end(), [W](const auto& N) { return N.first == W; });
    Order.push_back(Named != Names.end() ? Named->second
                                         : "(" + std::string(W->metaObject()->className()) + ")");
  }
  return Order;
}

void ResizeAsUser(TForm& Form, int Width, int Height) {
  // The window manager sizes the client area; the frame around it is FrameWidth x
  // FrameHeight.
  if (QWidget* Window = WidgetOf(Form)) Window->resize(Width - FrameWidth, Height - FrameHeight);
  Application->ProcessMessages();
}

namespace {

bool SavePng(const QImage& Image, const std::string& Path) {
  return Image.save(QString::fromLocal8Bit(Path.c_str()), "PNG");
}

QPixmap Drawn(const TControl& Control) {
  QWidget* W = WidgetOf(Control);
  return W != nullptr ? W->grab() : QPixmap();
}

}  // namespace

bool SaveImage(const TControl& Control, const std::string& Path) {
  return SavePng(Drawn(Control).toImage(), Path);
}

bool SaveWindowImage(const TForm& Form, const std::string& Path) {
  const QPixmap Client = Drawn(Form);
  // Borders of half the frame's width each side, the rest of the frame's height above
  // the client area: the caption bar.
  const int Border = FrameWidth / 2;
  const int Caption = FrameHeight - Border;
  QImage Image(Form.Width(), Form.Height(), QImage::Format_RGB32);
  Image.fill(QColor(0x3a, 0x6e, 0xa5));
  QPainter Painter(&Image);
  Painter.setPen(Qt::white);
  QFont Font("Arial");
  Font.setPixelSize(13);
  Font.setBold(true);
  Painter.setFont(Font);
  // The caption bar shows the program's icon, as a window manager draws it, then the caption.
  int CaptionLeft = Border + 4;
  const QIcon Icon = QApplication::windowIcon();
  if (!Icon.isNull()) {
    Painter.drawPixmap(CaptionLeft, (Caption - 16) / 2, Icon.pixmap(16, 16));
    CaptionLeft += 16 + 4;
  }
  Painter.drawText(QRect(CaptionLeft, 0, Image.width(), Caption), Qt::AlignVCenter, ToQt(Form.Caption()));
  Painter.drawPixmap(Border, Caption, Client);
  Painter.end();
  return SavePng(Image, Path);
}

}  // namespace vcl::Testing
