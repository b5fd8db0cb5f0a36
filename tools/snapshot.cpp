// Renders Brelvo's main window, as a user sees it right after start, to a PNG file.
// It starts the program's own window without a display (settings from brelvo.ini in the
// current directory, relays and all), lets it settle, and saves the window's client area
// inside a drawn frame of the designed outer size.
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cstdio>
#include <thread>

#include "Un_Proxy.h"
#include "brelvo_icon.h"
#include "brelvo_version.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brelvo_snapshot OUT.png\n");
    return 2;
  }
  vcl::Application->SetHeadless(true);
  vcl::Application->Initialize();
  vcl::Application->SetTitle("Brelvo " BRELVO_VERSION);
  vcl::Application->SetIcon(BrelvoIcon);
  vcl::Application->CreateForm(Frm_Brelvo);
  for (int i = 0; i < 50; ++i) {
    vcl::Application->ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto* window = static_cast<QWidget*>(Frm_Brelvo->Widget());
  const QPixmap client = window->grab();

  // The frame: borders and a caption bar, so the picture has the window's outer size.
  const int border = vcl::FrameWidth / 2;
  const int caption = vcl::FrameHeight - border;
  QImage image(Frm_Brelvo->Width(), Frm_Brelvo->Height(), QImage::Format_RGB32);
  image.fill(QColor(0x3a, 0x6e, 0xa5));
  QPainter painter(&image);
  painter.setPen(Qt::white);
  QFont font("Arial");
  font.setPixelSize(13);
  font.setBold(true);
  painter.setFont(font);
  // The caption bar shows the program's icon, as a window manager draws it, then the caption.
  int captionLeft = border + 4;
  const QIcon icon = QApplication::windowIcon();
  if (!icon.isNull()) {
    painter.drawPixmap(captionLeft, (caption - 16) / 2, icon.pixmap(16, 16));
    captionLeft += 16 + 4;
  }
  painter.drawText(QRect(captionLeft, 0, image.width(), caption), Qt::AlignVCenter,
                   QString::fromStdString(Frm_Brelvo->Caption()));
  painter.drawPixmap(border, caption, client);
  painter.end();

  const bool saved = image.save(QString::fromLocal8Bit(argv[1]), "PNG");
  Frm_Brelvo->Close();
  vcl::TThread::WaitForAll(2000);
  delete vcl::Application;
  vcl::Application = nullptr;
  if (!saved) {
    std::fprintf(stderr, "brelvo_snapshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
