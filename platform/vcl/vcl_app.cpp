// The application object, the message box, and the main thread's side of the calls that
// other threads queue for it (their side, and the threads, are in vcl_thread.cpp).
// The application owns the Qt application and its forms, turns SIGINT and SIGTERM into a
// close of the main form, and runs the event loop. Other threads never touch Qt: a call
// they want run on the main thread goes into a mutex-guarded queue, and a byte on a wake
// pipe (watched by a socket notifier on the main thread) has the main thread run it. The
// queue and the wake pipe's write end outlive everything, since detached threads may
// still call in while the process ends. A message box runs an event loop of its own, in
// which the notifier goes on firing: queued calls keep running while a box is open, and a
// call may open another box above it. Controls and forms are in vcl.cpp and
// vcl_controls.cpp.
#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSvgRenderer>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "vcl_calls.h"
#include "vcl_impl.h"
#include "vcl_testing.h"

namespace vcl {

namespace {

// The thread that runs static initialisation is the main thread until Initialize says
// which one runs the application.
std::atomic<std::thread::id> main_thread_id{std::this_thread::get_id()};

// Write end of the wake pipe for the signal handler: an atomic int is safe there.
std::atomic<int> signal_wake_fd{-1};

extern "C" void OnTerminationSignal(int) {
  const int saved_errno = errno;
  const int fd = signal_wake_fd.load();
  if (fd >= 0) WriteWake(fd, kWakeSignal);
  errno = saved_errno;
}

// After this no queued call runs: those waiting return, later ones return at once.
void EndMainThreadCalls() {
  SharedState& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.ended = true;
  shared.queue.clear();
  shared.changed.notify_all();
}

bool CallsEnded() {
  SharedState& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.ended;
}

// A call that opens a box has been taken from the queue by a round of RunQueuedCalls that
// cannot go on until the box closes. The calls queued behind it have had their wake-up
// already, so the box's own event loop is given one to run them.
void WakeForWaitingCalls() {
  SharedState& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (CallsWaiting(shared) && shared.wake_fd >= 0) WriteWake(shared.wake_fd, kWakeCall);
}

// The message boxes open now, the first opened first: each is listed by MessageDlg for
// as long as its exec runs. Main thread only.
struct ListedBox {
  std::string text;
  QMessageBox* box = nullptr;
  bool finished = false;  // a button (or the window's close button) has closed it
};
std::vector<ListedBox*> open_box_list;

bool show_boxes_headless = false;  // vcl_testing; main thread only

void ReportException(const char* what) {
  const std::string message = what && *what ? what : "unknown exception";
  try {
    MessageDlg(message, mtError, mbOK, 0);
  } catch (...) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
  }
}

}  // namespace

std::atomic<int> threads_running{0};

SharedState& Shared() {
  static SharedState* state = new SharedState;
  return *state;
}

void WriteWake(int fd, char byte) {
  // A full pipe already holds a wake-up: losing this one is fine.
  ssize_t written = write(fd, &byte, 1);
  (void)written;
}

bool CallsWaiting(const SharedState& shared) { return !shared.queue.empty() && !shared.ended; }

TApplication* Application = new TApplication;

bool IsMainThread() { return std::this_thread::get_id() == main_thread_id.load(); }

void CallHandler(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::bad_alloc&) {
    ReportException("Out of memory");  // what() names only the class
  } catch (const std::exception& e) {
    ReportException(e.what());
  } catch (...) {
    ReportException(nullptr);
  }
}

void RunQueuedCalls() {
  if (!IsMainThread()) return;
  SharedState& shared = Shared();
  std::size_t budget;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    budget = shared.queue.size();  // calls queued meanwhile wait for the next round
  }
  while (budget-- > 0) {
    QueuedCall* call;
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      if (!CallsWaiting(shared)) return;
      call = shared.queue.front();
      shared.queue.pop_front();
      call->running = true;
    }
    try {
      (*call->method)();
    } catch (...) {
      call->error = std::current_exception();  // rethrown on the calling thread
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    call->running = false;
    call->done = true;
    shared.changed.notify_all();
  }
}

// ---- Message box -----------------------------------------------------------------------

namespace {
const struct {
  TMsgDlgBtn button;
  QMessageBox::StandardButton qt;
  int result;
} kButtonMap[] = {{mbYes, QMessageBox::Yes, mrYes},
                  {mbNo, QMessageBox::No, mrNo},
                  {mbOK, QMessageBox::Ok, mrOk},
                  {mbCancel, QMessageBox::Cancel, mrCancel},
                  {mbAbort, QMessageBox::Abort, mrAbort},
                  {mbRetry, QMessageBox::Retry, mrRetry},
                  {mbIgnore, QMessageBox::Ignore, mrIgnore}};
}  // namespace

int MessageDlg(const std::string& message, TMsgDlgType dlg_type, TMsgDlgButtons buttons, int) {
  if (!IsMainThread()) throw std::logic_error("vcl: MessageDlg is for the main thread only");
  if (QCoreApplication::instance() == nullptr || !Application ||
      (Application->Headless() && !show_boxes_headless)) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return mrOk;
  }
  // The application is ending: its boxes have closed, and no new one opens.
  if (CallsEnded()) return mrCancel;
  // A failure that repeats while its box is open would stack boxes without end.
  for (const ListedBox* open_box : open_box_list)
    if (!open_box->finished && open_box->text == message) return mrNone;

  QMessageBox box;
  switch (dlg_type) {
    case mtWarning:
      box.setIcon(QMessageBox::Warning);
      box.setWindowTitle("Warning");
      break;
    case mtError:
      box.setIcon(QMessageBox::Critical);
      box.setWindowTitle("Error");
      break;
    case mtInformation:
      box.setIcon(QMessageBox::Information);
      box.setWindowTitle("Information");
      break;
    case mtConfirmation:
      box.setIcon(QMessageBox::Question);
      box.setWindowTitle("Confirm");
      break;
    case mtCustom: box.setWindowTitle(ToQt(Application->Title())); break;
  }
  box.setText(ToQt(message));
  QMessageBox::StandardButtons standard_buttons;
  for (const auto& mapping : kButtonMap)
    if (buttons & mapping.button) standard_buttons |= mapping.qt;
  if (standard_buttons == QMessageBox::StandardButtons()) standard_buttons = QMessageBox::Ok;
  box.setStandardButtons(standard_buttons);

  ListedBox listed{message, &box, false};
  open_box_list.push_back(&listed);
  struct Unlist {
    ListedBox* entry;
    ~Unlist() { std::erase(open_box_list, entry); }
  } unlisted{&listed};
  QObject::connect(&box, &QDialog::finished, &box, [&listed] { listed.finished = true; });
  WakeForWaitingCalls();
  // Ended by a button, or by the end of the application (every event loop of the main
  // thread ends then, this one too): no button, which counts as Cancel.
  const int clicked = box.exec();
  for (const auto& mapping : kButtonMap)
    if (clicked == mapping.qt) return mapping.result;
  return mrCancel;
}

// ---- vcl_testing.h ---------------------------------------------------------------------

}  // namespace vcl

namespace vcl_testing {

using namespace vcl;  // the toolkit's own names, as in the rest of this file

void SetShowBoxesHeadless(bool value) { show_boxes_headless = value; }

void UseOffscreenDisplay(TApplication& app) { TImplAccess::UseOffscreenDisplay(app); }

std::vector<std::string> OpenBoxes() {
  std::vector<std::string> texts;
  for (const ListedBox* open_box : open_box_list)
    if (!open_box->finished) texts.push_back(open_box->text);
  return texts;
}

bool CloseBox(const std::string& text, TMsgDlgBtn button) {
  for (auto it = open_box_list.rbegin(); it != open_box_list.rend(); ++it) {
    ListedBox* open_box = *it;
    if (open_box->finished || open_box->text != text) continue;
    for (const auto& mapping : kButtonMap) {
      if (mapping.button != button) continue;
      QAbstractButton* pressed = open_box->box->button(mapping.qt);
      if (pressed == nullptr) return false;
      pressed->click();
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace vcl_testing

namespace vcl {

// ---- TApplication ----------------------------------------------------------------------

struct TApplication::Impl {
  // Qt sees only this command line: a program name and the platforms to try, offscreen
  // when headless. Qt keeps pointers into it for as long as it runs.
  char arg0[8] = "brelvo";
  char arg1[16] = "-platform";
  std::string platforms = "offscreen";
  char* argv[4] = {arg0, arg1, nullptr, nullptr};
  int argc = 3;

  std::unique_ptr<QApplication> app;
  std::unique_ptr<QSocketNotifier> notifier;
  int wake_read = -1, wake_write = -1;
  struct sigaction old_int {
  }, old_term{};
  bool initialized = false;
  bool headless = false;
  // vcl_testing: Qt's offscreen platform, whatever the environment.
  bool offscreen_display = false;
  bool running = false;  // inside Run's event loop
  bool ran = false;
  std::string own_runtime_dir;  // made for Qt at start, removed at the end; empty: none
  TLineWriter output{STDOUT_FILENO, "standard output", "log lines"};
};

TApplication::TApplication() : TComponent(nullptr), Impl_(std::make_unique<Impl>()) {}

TApplication::~TApplication() { Shutdown(); }

void TImplAccess::UseOffscreenDisplay(TApplication& app) { app.Impl_->offscreen_display = true; }

bool TApplication::Headless() const {
  if (Impl_->initialized) return Impl_->headless;
  if (Impl_->offscreen_display) return HeadlessAsked_;
  return HeadlessAsked_ || OffscreenAsked() || ChooseDisplay(false).platforms.empty();
}

namespace {

void RemoveRuntimeDir(std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;  // whatever Qt left in it goes with it
  std::filesystem::remove_all(path, ignored);
  const char* current = std::getenv("XDG_RUNTIME_DIR");
  if (current != nullptr && path == current) unsetenv("XDG_RUNTIME_DIR");
  path.clear();
}

// A runtime directory as Qt takes one: this user's, a directory, mode 0700.
bool SuitableRuntimeDir(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & 0777) == 0700;
}

// Qt looks into the user's runtime directory as it starts (for a sandbox's marker file).
// Without XDG_RUNTIME_DIR it warns on standard error and makes /tmp/runtime-USER, which
// stays behind. Where the variable is not set (a service, su, a container), the login
// session's directory is taken when this user has one, else a private directory of the
// program's own, which Shutdown removes. Returns the directory made, or "".
std::string ProvideRuntimeDir() {
  const char* current = std::getenv("XDG_RUNTIME_DIR");
  if (current != nullptr && *current != '\0') return "";
  const std::string session = "/run/user/" + std::to_string(geteuid());
  if (SuitableRuntimeDir(session)) {
    setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
    return "";
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/brelvo-runtime-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";  // Qt then falls back as it does
  setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
  // Also when the program ends without taking the toolkit down.
  static std::string made;
  if (made.empty()) std::atexit([] { RemoveRuntimeDir(made); });
  made = pattern;
  return pattern;
}

void ReportNoDisplay(const std::string& described) {
  std::fprintf(stderr, "%s: no display could be opened (%s): running headless\n",
               program_invocation_short_name, described.c_str());
  std::fflush(stderr);
}

}  // namespace

// The image drawn once at each size a title bar, task switcher or dock commonly asks
// for, so that no desktop scales a bitmap of another size. Not an SVG image: no icon,
// and Qt keeps the platform's default.
static QIcon IconFromSvg(const std::string& svg_text) {
  QSvgRenderer renderer(QByteArray(svg_text.data(), static_cast<qsizetype>(svg_text.size())));
  if (!renderer.isValid()) return {};
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

void TApplication::Initialize() {
  if (Impl_->initialized) return;
  // A reader of standard output or standard error that goes away must not end the
  // program: writes to its pipe fail instead. Never put back: a writer left stuck at the
  // end may still write when its reader goes.
  std::signal(SIGPIPE, SIG_IGN);
  main_thread_id.store(std::this_thread::get_id());
  // A start that is not headless by request finds its display first: Qt would end the
  // process on one that cannot be opened. Without one it runs headless and says so. On
  // the offscreen display that a test asked for there is nothing to find: Qt is given
  // that platform alone, and its command line outweighs QT_QPA_PLATFORM.
  Impl_->headless = HeadlessAsked_ || (!Impl_->offscreen_display && OffscreenAsked());
  DisplayChoice display;
  if (!Impl_->headless && !Impl_->offscreen_display) {
    display = ChooseDisplay(true);
    Impl_->headless = display.platforms.empty();
    if (Impl_->headless) {
      ReportNoDisplay(display.described);
    } else {
      // Offscreen last: should Qt fail on every display after all, it still starts.
      Impl_->platforms.clear();
      for (const std::string& platform : display.platforms) Impl_->platforms += platform + ";";
      Impl_->platforms += "offscreen";
    }
  }
  Impl_->argv[2] = Impl_->platforms.data();
  Impl_->own_runtime_dir = ProvideRuntimeDir();
  Impl_->app = std::make_unique<QApplication>(Impl_->argc, Impl_->argv);
  if (!Impl_->headless && !Impl_->offscreen_display &&
      QGuiApplication::platformName() == "offscreen") {
    Impl_->headless = true;
    ReportNoDisplay(display.described);
  }
  QApplication::setQuitOnLastWindowClosed(false);  // the main form's close decides
  if (!Icon_.empty()) QApplication::setWindowIcon(IconFromSvg(Icon_));

  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("vcl: wake pipe: ") + std::strerror(errno));
  Impl_->wake_read = fds[0];
  Impl_->wake_write = fds[1];
  {
    SharedState& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.wake_fd = fds[1];
  }
  signal_wake_fd.store(fds[1]);
  Impl_->notifier = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
  QObject::connect(Impl_->notifier.get(), &QSocketNotifier::activated, Impl_->notifier.get(),
                   [this] { Woken(); });

  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &Impl_->old_int);
  sigaction(SIGTERM, &action, &Impl_->old_term);
  Impl_->initialized = true;
}

// The wake pipe is readable: close the main form as its user would if a termination
// signal came, and run the queued calls. The signal goes first: a queued call may open a
// box, which would hold the close up until someone closed the box.
void TApplication::Woken() {
  bool signalled = false;
  char buffer[64];
  for (;;) {
    const ssize_t n = read(Impl_->wake_read, buffer, sizeof buffer);
    if (n > 0) {
      signalled = signalled || std::memchr(buffer, kWakeSignal, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // drained (EAGAIN) or closed
  }
  if (signalled && !Terminated_) {
    if (MainForm_) {
      TForm* form = MainForm_;
      CallHandler([form] { form->Close(); });
    } else {
      Terminate();
    }
  }
  RunQueuedCalls();
}

// The application's title names the program where the system shows the application
// rather than a window; Qt's display name is left unset, since Qt would add it to the
// title of every window and box.
void TApplication::SetTitle(const std::string& value) { Title_ = value; }

void TApplication::SetIcon(const std::string& svg_text) {
  Icon_ = svg_text;
  if (QCoreApplication::instance() != nullptr) QApplication::setWindowIcon(IconFromSvg(Icon_));
}

void TApplication::Adopt(TForm* form) {
  if (!MainForm_) MainForm_ = form;
}

void TApplication::FormDestroyed(TForm* form) {
  if (MainForm_ == form) MainForm_ = nullptr;
}

void TApplication::Run() {
  Initialize();
  if (Impl_->ran) throw std::logic_error("vcl: TApplication::Run is called once");
  Impl_->ran = true;
  if (!Terminated_ && MainForm_) {
    if (!Impl_->headless) MainForm_->Show();
    Impl_->running = true;
    QApplication::exec();
    Impl_->running = false;
  }
  EndMainThreadCalls();
  Impl_->output.Close(1000);
  // Qt must go before main returns: by the time exit handlers run, the main thread's
  // thread-local data that Qt's destructors use is gone. A thread that has not ended
  // may still use its form, so then everything stays until the process ends.
  if (TThread::WaitForAll(2000)) Shutdown();
}

void TApplication::Terminate() {
  Terminated_ = true;
  // Inside Run, or while a box is open (one shown before Run, from OnCreate): every event
  // loop of the main thread ends, each open box's too, so the boxes close with the
  // application at once. exit, not quit: quit would first send every window a close
  // request. The calls that threads have queued are not run any more, so none of them
  // opens a box again.
  if (Impl_->running || !open_box_list.empty()) {
    EndMainThreadCalls();
    QCoreApplication::exit(0);
  }
}

TLineWriter& TApplication::StandardOutput() { return Impl_->output; }

void TApplication::ProcessMessages() {
  if (QCoreApplication::instance() != nullptr)
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  RunQueuedCalls();
}

void TApplication::Shutdown() {
  if (!Impl_->initialized) {
    DestroyComponents();
    return;
  }
  EndMainThreadCalls();
  DestroyComponents();  // the forms, while Qt is still there
  MainForm_ = nullptr;
  sigaction(SIGINT, &Impl_->old_int, nullptr);
  sigaction(SIGTERM, &Impl_->old_term, nullptr);
  signal_wake_fd.store(-1);
  Impl_->notifier.reset();
  {
    SharedState& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.wake_fd = -1;
  }
  close(Impl_->wake_read);
  close(Impl_->wake_write);
  Impl_->wake_read = Impl_->wake_write = -1;
  Impl_->app.reset();
  RemoveRuntimeDir(Impl_->own_runtime_dir);
  Impl_->initialized = false;
}

}  // namespace vcl
