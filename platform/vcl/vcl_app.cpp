// The application object, the message box, and threads with their main-thread calls.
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
#include <filesystem>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "vcl_impl.h"
#include "vcl_testing.h"

namespace vcl {

namespace {

// The thread that runs static initialisation is the main thread until Initialize says
// which one runs the application.
std::atomic<std::thread::id> MainThreadId{std::this_thread::get_id()};

std::atomic<int> ThreadsRunning{0};

// Write end of the wake pipe for the signal handler: an atomic int is safe there.
std::atomic<int> SignalWakeFd{-1};

struct QueuedCall {
  const std::function<void()>* Method = nullptr;
  bool Running = false;  // the main thread has taken it and runs it
  bool Done = false;
  std::exception_ptr Error;
};

// Everything threads and the main thread share. Made once and never freed: detached
// threads may use it until the very end of the process.
struct SharedState {
  std::mutex Mutex;
  std::condition_variable Changed;  // a call queued or done, a thread ended, the end
  std::deque<QueuedCall*> Queue;
  bool Ended = false;  // the application has ended: no more main-thread calls
  int WakeFd = -1;     // write end of the wake pipe, while the application has one
};

SharedState& Shared() {
  static SharedState* State = new SharedState;
  return *State;
}

constexpr char WakeCall = 'c', WakeSignal = 's';

void WriteWake(int Fd, char Byte) {
  // A full pipe already holds a wake-up: losing this one is fine.
  ssize_t Written = write(Fd, &Byte, 1);
  (void)Written;
}

extern "C" void OnTerminationSignal(int) {
  const int SavedErrno = errno;
  const int Fd = SignalWakeFd.load();
  if (Fd >= 0) WriteWake(Fd, WakeSignal);
  errno = SavedErrno;
}

// After this no queued call runs: those waiting return, later ones return at once.
void EndMainThreadCalls() {
  SharedState& S = Shared();
  std::lock_guard<std::mutex> Lock(S.Mutex);
  S.Ended = true;
  S.Queue.clear();
  S.Changed.notify_all();
}

bool CallsWaiting(const SharedState& S) { return !S.Queue.empty() && !S.Ended; }

bool CallsEnded() {
  SharedState& S = Shared();
  std::lock_guard<std::mutex> Lock(S.Mutex);
  return S.Ended;
}

// A call that opens a box has been taken from the queue by a round of RunQueuedCalls that
// cannot go on until the box closes. The calls queued behind it have had their wake-up
// already, so the box's own event loop is given one to run them.
void WakeForWaitingCalls() {
  SharedState& S = Shared();
  std::lock_guard<std::mutex> Lock(S.Mutex);
  if (CallsWaiting(S) && S.WakeFd >= 0) WriteWake(S.WakeFd, WakeCall);
}

// The message boxes open now, the first opened first: each is listed by MessageDlg for
// as long as its exec runs. Main thread only.
struct ListedBox {
  std::string Text;
  QMessageBox* Box = nullptr;
  bool Finished = false;  // a button (or the window's close button) has closed it
};
std::vector<ListedBox*> OpenBoxList;

bool ShowBoxesHeadless = false;  // vcl::Testing; main thread only

void ReportException(const char* What) {
  const std::string Msg = What && *What ? What : "unknown exception";
  try {
    MessageDlg(Msg, mtError, mbOK, 0);
  } catch (...) {
    std::fprintf(stderr, "%s\n", Msg.c_str());
    std::fflush(stderr);
  }
}

}  // namespace

TApplication* Application = new TApplication;

bool IsMainThread() { return std::this_thread::get_id() == MainThreadId.load(); }

void CallHandler(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const std::bad_alloc&) {
    ReportException("Out of memory");  // what() names only the class
  } catch (const std::exception& E) {
    ReportException(E.what());
  } catch (...) {
    ReportException(nullptr);
  }
}

void RunQueuedCalls() {
  if (!IsMainThread()) return;
  SharedState& S = Shared();
  std::size_t Budget;
  {
    std::lock_guard<std::mutex> Lock(S.Mutex);
    Budget = S.Queue.size();  // calls queued meanwhile wait for the next round
  }
  while (Budget-- > 0) {
    QueuedCall* Call;
    {
      std::lock_guard<std::mutex> Lock(S.Mutex);
      if (!CallsWaiting(S)) return;
      Call = S.Queue.front();
      S.Queue.pop_front();
      Call->Running = true;
    }
    try {
      (*Call->Method)();
    } catch (...) {
      Call->Error = std::current_exception();  // rethrown on the calling thread
    }
    std::lock_guard<std::mutex> Lock(S.Mutex);
    Call->Running = false;
    Call->Done = true;
    S.Changed.notify_all();
  }
}

// ---- Message box -----------------------------------------------------------------------

namespace {
const struct {
  TMsgDlgBtn Button;
  QMessageBox::StandardButton Qt;
  int Result;
} ButtonMap[] = {{mbYes, QMessageBox::Yes, mrYes},       {mbNo, QMessageBox::No, mrNo},
                 {mbOK, QMessageBox::Ok, mrOk},          {mbCancel, QMessageBox::Cancel, mrCancel},
                 {mbAbort, QMessageBox::Abort, mrAbort}, {mbRetry, QMessageBox::Retry, mrRetry},
                 {mbIgnore, QMessageBox::Ignore, mrIgnore}};
}  // namespace

int MessageDlg(const std::string& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int) {
  if (!IsMainThread()) throw std::logic_error("vcl: MessageDlg is for the main thread only");
  if (QCoreApplication::instance() == nullptr || !Application ||
      (Application->Headless() && !ShowBoxesHeadless)) {
    std::fwrite(Msg.data(), 1, Msg.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return mrOk;
  }
  // The application is ending: its boxes have closed, and no new one opens.
  if (CallsEnded()) return mrCancel;
  // A failure that repeats while its box is open would stack boxes without end.
  for (const ListedBox* Open : OpenBoxList)
    if (!Open->Finished && Open->Text == Msg) return mrNone;

  QMessageBox Box;
  switch (DlgType) {
    case mtWarning: Box.setIcon(QMessageBox::Warning); Box.setWindowTitle("Warning"); break;
    case mtError: Box.setIcon(QMessageBox::Critical); Box.setWindowTitle("Error"); break;
    case mtInformation:
      Box.setIcon(QMessageBox::Information);
      Box.setWindowTitle("Information");
      break;
    case mtConfirmation: Box.setIcon(QMessageBox::Question); Box.setWindowTitle("Confirm"); break;
    case mtCustom: Box.setWindowTitle(ToQt(Application->Title())); break;
  }
  Box.setText(ToQt(Msg));
  QMessageBox::StandardButtons Set;
  for (const auto& M : ButtonMap)
    if (Buttons & M.Button) Set |= M.Qt;
  if (Set == QMessageBox::StandardButtons()) Set = QMessageBox::Ok;
  Box.setStandardButtons(Set);

  ListedBox Listed{Msg, &Box, false};
  OpenBoxList.push_back(&Listed);
  struct Unlist {
    ListedBox* Entry;
    ~Unlist() { std::erase(OpenBoxList, Entry); }
  } Unlisted{&Listed};
  QObject::connect(&Box, &QDialog::finished, &Box, [&Listed] { Listed.Finished = true; });
  WakeForWaitingCalls();
  // Ended by a button, or by the end of the application (every event loop of the main
  // thread ends then, this one too): no button, which counts as Cancel.
  const int Clicked = Box.exec();
  for (const auto& M : ButtonMap)
    if (Clicked == M.Qt) return M.Result;
  return mrCancel;
}

// ---- Testing -------------------------------------------------------------------------------

namespace Testing {

void SetShowBoxesHeadless(bool Value) { ShowBoxesHeadless = Value; }

void UseOffscreenDisplay(TApplication& App) { TImplAccess::UseOffscreenDisplay(App); }

std::vector<std::string> OpenBoxes() {
  std::vector<std::string> Texts;
  for (const ListedBox* Open : OpenBoxList)
    if (!Open->Finished) Texts.push_back(Open->Text);
  return Texts;
}

bool CloseBox(const std::string& Text, TMsgDlgBtn Button) {
  for (auto It = OpenBoxList.rbegin(); It != OpenBoxList.rend(); ++It) {
    ListedBox* Open = *It;
    if (Open->Finished || Open->Text != Text) continue;
    for (const auto& M : ButtonMap) {
      if (M.Button != Button) continue;
      QAbstractButton* Pressed = Open->Box->button(M.Qt);
      if (Pressed == nullptr) return false;
      Pressed->click();
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace Testing

// ---- TApplication ----------------------------------------------------------------------

struct TApplication::Impl {
  // Qt sees only this command line: a program name and the platforms to try, offscreen
  // when headless. Qt keeps pointers into it for as long as it runs.
  char Arg0[8] = "brelvo";
  char Arg1[16] = "-platform";
  std::string Platforms = "offscreen";
  char* Argv[4] = {Arg0, Arg1, nullptr, nullptr};
  int Argc = 3;

  std::unique_ptr<QApplication> App;
  std::unique_ptr<QSocketNotifier> Notifier;
  int WakeRead = -1, WakeWrite = -1;
  struct sigaction OldInt {}, OldTerm {};
  bool Initialized = false;
  bool Headless = false;
  bool OffscreenDisplay = false;  // vcl::Testing: Qt's offscreen platform, whatever the environment
  bool Running = false;  // inside Run's event loop
  bool Ran = false;
  std::string OwnRuntimeDir;  // made for Qt at start, removed at the end; empty: none
  TLineWriter Output{STDOUT_FILENO, "standard output", "log lines"};
};

TApplication::TApplication() : TComponent(nullptr), Impl_(std::make_unique<Impl>()) {}

TApplication::~TApplication() { Shutdown(); }

void TImplAccess::UseOffscreenDisplay(TApplication& App) { App.Impl_->OffscreenDisplay = true; }

bool TApplication::Headless() const {
  if (Impl_->Initialized) return Impl_->Headless;
  if (Impl_->OffscreenDisplay) return HeadlessAsked_;
  return HeadlessAsked_ || OffscreenAsked() || ChooseDisplay(false).platforms.empty();
}

namespace {

void RemoveRuntimeDir(std::string& Path) {
  if (Path.empty()) return;
  std::error_code Ignored;  // whatever Qt left in it goes with it
  std::filesystem::remove_all(Path, Ignored);
  const char* Set = std::getenv("XDG_RUNTIME_DIR");
  if (Set != nullptr && Path == Set) unsetenv("XDG_RUNTIME_DIR");
  Path.clear();
}

// A runtime directory as Qt takes one: this user's, a directory, mode 0700.
bool SuitableRuntimeDir(const std::string& Path) {
  struct stat Info {};
  return lstat(Path.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode) && Info.st_uid == geteuid() &&
         (Info.st_mode & 0777) == 0700;
}

// Qt looks into the user's runtime directory as it starts (for a sandbox's marker file).
// Without XDG_RUNTIME_DIR it warns on standard error and makes /tmp/runtime-USER, which
// stays behind. Where the variable is not set (a service, su, a container), the login
// session's directory is taken when this user has one, else a private directory of the
// program's own, which Shutdown removes. Returns the directory made, or "".
std::string ProvideRuntimeDir() {
  const char* Set = std::getenv("XDG_RUNTIME_DIR");
  if (Set != nullptr && *Set != '\0') return "";
  const std::string Session = "/run/user/" + std::to_string(geteuid());
  if (SuitableRuntimeDir(Session)) {
    setenv("XDG_RUNTIME_DIR", Session.c_str(), 1);
    return "";
  }
  const char* Tmp = std::getenv("TMPDIR");
  std::string Pattern = std::string(Tmp != nullptr && *Tmp == '/' ? Tmp : "/tmp") + "/brelvo-runtime-XXXXXX";
  if (mkdtemp(Pattern.data()) == nullptr) return "";  // Qt then falls back as it does
  setenv("XDG_RUNTIME_DIR", Pattern.c_str(), 1);
  // Also when the program ends without taking the toolkit down.
  static std::string Made;
  if (Made.empty()) std::atexit([] { RemoveRuntimeDir(Made); });
  Made = Pattern;
  return Pattern;
}

void ReportNoDisplay(const std::string& Described) {
  std::fprintf(stderr, "%s: no display could be opened (%s): running headless\n",
               program_invocation_short_name, Described.c_str());
  std::fflush(stderr);
}

}  // namespace

// The image drawn once at each size a title bar, task switcher or dock commonly asks
// for, so that no desktop scales a bitmap of another size. Not an SVG image: no icon,
// and Qt keeps the platform's default.
static QIcon IconFromSvg(const std::string& SvgText) {
  QSvgRenderer Renderer(QByteArray(SvgText.data(), static_cast<qsizetype>(SvgText.size())));
  if (!Renderer.isValid()) return {};
  QIcon Icon;
  for (const int Size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    QImage Image(Size, Size, QImage::Format_ARGB32_Premultiplied);
    Image.fill(Qt::transparent);
    QPainter Painter(&Image);
    Renderer.render(&Painter);
    Painter.end();
    Icon.addPixmap(QPixmap::fromImage(Image));
  }
  return Icon;
}

void TApplication::Initialize() {
  if (Impl_->Initialized) return;
  // A reader of standard output or standard error that goes away must not end the
  // program: writes to its pipe fail instead. Never put back: a writer left stuck at the
  // end may still write when its reader goes.
  std::signal(SIGPIPE, SIG_IGN);
  MainThreadId.store(std::this_thread::get_id());
  // A start that is not headless by request finds its display first: Qt would end the
  // process on one that cannot be opened. Without one it runs headless and says so. On
  // the offscreen display that a test asked for there is nothing to find: Qt is given
  // that platform alone, and its command line outweighs QT_QPA_PLATFORM.
  Impl_->Headless = HeadlessAsked_ || (!Impl_->OffscreenDisplay && OffscreenAsked());
  DisplayChoice Display;
  if (!Impl_->Headless && !Impl_->OffscreenDisplay) {
    Display = ChooseDisplay(true);
    Impl_->Headless = Display.platforms.empty();
    if (Impl_->Headless) {
      ReportNoDisplay(Display.described);
    } else {
      // Offscreen last: should Qt fail on every display after all, it still starts.
      Impl_->Platforms.clear();
      for (const std::string& Platform : Display.platforms) Impl_->Platforms += Platform + ";";
      Impl_->Platforms += "offscreen";
    }
  }
  Impl_->Argv[2] = Impl_->Platforms.data();
  Impl_->OwnRuntimeDir = ProvideRuntimeDir();
  Impl_->App = std::make_unique<QApplication>(Impl_->Argc, Impl_->Argv);
  if (!Impl_->Headless && !Impl_->OffscreenDisplay && QGuiApplication::platformName() == "offscreen") {
    Impl_->Headless = true;
    ReportNoDisplay(Display.described);
  }
  QApplication::setQuitOnLastWindowClosed(false);  // the main form's close decides
  if (!Icon_.empty()) QApplication::setWindowIcon(IconFromSvg(Icon_));

  int Fds[2];
  if (pipe2(Fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("vcl: wake pipe: ") + std::strerror(errno));
  Impl_->WakeRead = Fds[0];
  Impl_->WakeWrite = Fds[1];
  {
    SharedState& S = Shared();
    std::lock_guard<std::mutex> Lock(S.Mutex);
    S.WakeFd = Fds[1];
  }
  SignalWakeFd.store(Fds[1]);
  Impl_->Notifier = std::make_unique<QSocketNotifier>(Fds[0], QSocketNotifier::Read);
  QObject::connect(Impl_->Notifier.get(), &QSocketNotifier::activated, Impl_->Notifier.get(),
                   [this] { Woken(); });

  struct sigaction Action {};
  Action.sa_handler = OnTerminationSignal;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &Action, &Impl_->OldInt);
  sigaction(SIGTERM, &Action, &Impl_->OldTerm);
  Impl_->Initialized = true;
}

// The wake pipe is readable: close the main form as its user would if a termination
// signal came, and run the queued calls. The signal goes first: a queued call may open a
// box, which would hold the close up until someone closed the box.
void TApplication::Woken() {
  bool Signalled = false;
  char Buffer[64];
  for (;;) {
    const ssize_t N = read(Impl_->WakeRead, Buffer, sizeof Buffer);
    if (N > 0) {
      Signalled = Signalled || std::memchr(Buffer, WakeSignal, static_cast<std::size_t>(N));
      continue;
    }
    if (N < 0 && errno == EINTR) continue;
    break;  // drained (EAGAIN) or closed
  }
  if (Signalled && !Terminated_) {
    if (MainForm_) {
      TForm* Form = MainForm_;
      CallHandler([Form] { Form->Close(); });
    } else {
      Terminate();
    }
  }
  RunQueuedCalls();
}

// The application's title names the program where the system shows the application
// rather than a window; Qt's display name is left unset, since Qt would add it to the
// title of every window and box.
void TApplication::SetTitle(const std::string& Value) { Title_ = Value; }

void TApplication::SetIcon(const std::string& SvgText) {
  Icon_ = SvgText;
  if (QCoreApplication::instance() != nullptr) QApplication::setWindowIcon(IconFromSvg(Icon_));
}

void TApplication::Adopt(TForm* Form) {
  if (!MainForm_) MainForm_ = Form;
}

void TApplication::FormDestroyed(TForm* Form) {
  if (MainForm_ == Form) MainForm_ = nullptr;
}

void TApplication::Run() {
  Initialize();
  if (Impl_->Ran) throw std::logic_error("vcl: TApplication::Run is called once");
  Impl_->Ran = true;
  if (!Terminated_ && MainForm_) {
    if (!Impl_->Headless) MainForm_->Show();
    Impl_->Running = true;
    QApplication::exec();
    Impl_->Running = false;
  }
  EndMainThreadCalls();
  Impl_->Output.Close(1000);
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
  if (Impl_->Running || !OpenBoxList.empty()) {
    EndMainThreadCalls();
    QCoreApplication::exit(0);
  }
}

TLineWriter& TApplication::StandardOutput() { return Impl_->Output; }

void TApplication::ProcessMessages() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents(QEventLoop::AllEvents);
  RunQueuedCalls();
}

void TApplication::Shutdown() {
  if (!Impl_->Initialized) {
    DestroyComponents();
    return;
  }
  EndMainThreadCalls();
  DestroyComponents();  // the forms, while Qt is still there
  MainForm_ = nullptr;
  sigaction(SIGINT, &Impl_->OldInt, nullptr);
  sigaction(SIGTERM, &Impl_->OldTerm, nullptr);
  SignalWakeFd.store(-1);
  Impl_->Notifier.reset();
  {
    SharedState& S = Shared();
    std::lock_guard<std::mutex> Lock(S.Mutex);
    S.WakeFd = -1;
  }
  close(Impl_->WakeRead);
  close(Impl_->WakeWrite);
  Impl_->WakeRead = Impl_->WakeWrite = -1;
  Impl_->App.reset();
  RemoveRuntimeDir(Impl_->OwnRuntimeDir);
  Impl_->Initialized = false;
}

// ---- TThread ---------------------------------------------------------------------------

struct TThread::Impl {
  // Guarded by the shared mutex.
  bool Started = false;
  bool Finished = false;
  std::thread::id Id;
};

TThread::TThread() : Impl_(std::make_unique<Impl>()) {}

TThread::~TThread() {
  bool Wait;
  {
    SharedState& S = Shared();
    std::lock_guard<std::mutex> Lock(S.Mutex);
    Wait = Impl_->Started && !Impl_->Finished && Impl_->Id != std::this_thread::get_id();
  }
  if (Wait) WaitUntilFinished();
}

void TThread::Start() {
  SharedState& S = Shared();
  {
    std::lock_guard<std::mutex> Lock(S.Mutex);
    if (Impl_->Started) throw std::logic_error("vcl: a thread is started once");
    Impl_->Started = true;
    ThreadsRunning.fetch_add(1);
  }
  try {
    std::thread(&TThread::Run, this).detach();
  } catch (...) {
    std::lock_guard<std::mutex> Lock(S.Mutex);
    Impl_->Started = false;
    ThreadsRunning.fetch_sub(1);
    S.Changed.notify_all();
    throw;
  }
}

void TThread::Run(TThread* Self) {
  SharedState& S = Shared();
  {
    std::lock_guard<std::mutex> Lock(S.Mutex);
    Self->Impl_->Id = std::this_thread::get_id();
  }
  auto Guarded = [](const char* Where, const std::function<void()>& Step) {
    try {
      Step();
    } catch (const std::exception& E) {
      std::fprintf(stderr, "vcl: thread %s ended by an exception: %s\n", Where, E.what());
    } catch (...) {
      std::fprintf(stderr, "vcl: thread %s ended by an exception\n", Where);
    }
  };
  Guarded("Execute", [Self] { Self->Execute(); });
  Guarded("DoTerminate", [Self] { Self->DoTerminate(); });
  if (Self->FreeOnTerminate_) {
    delete Self;
    std::lock_guard<std::mutex> Lock(S.Mutex);
    ThreadsRunning.fetch_sub(1);
    S.Changed.notify_all();
    return;
  }
  // The object may be deleted as soon as Finished is seen: nothing of it is used after.
  std::lock_guard<std::mutex> Lock(S.Mutex);
  ThreadsRunning.fetch_sub(1);
  Self->Impl_->Finished = true;
  S.Changed.notify_all();
}

void TThread::WaitFor() {
  SharedState& S = Shared();
  {
    std::lock_guard<std::mutex> Lock(S.Mutex);
    if (!Impl_->Started || Impl_->Finished) return;
    if (Impl_->Id == std::this_thread::get_id())
      throw std::logic_error("vcl: a thread cannot wait for itself");
  }
  if (FreeOnTerminate_) throw std::logic_error("vcl: WaitFor on a FreeOnTerminate thread");
  WaitUntilFinished();
}

void TThread::WaitUntilFinished() {
  SharedState& S = Shared();
  const bool Main = IsMainThread();
  std::unique_lock<std::mutex> Lock(S.Mutex);
  while (!Impl_->Finished) {
    if (Main && CallsWaiting(S)) {
      // The thread may be waiting for exactly this call.
      Lock.unlock();
      RunQueuedCalls();
      Lock.lock();
      continue;
    }
    S.Changed.wait(Lock);
  }
}

int TThread::RunningCount() { return ThreadsRunning.load(); }

bool TThread::WaitForAll(int Milliseconds) {
  SharedState& S = Shared();
  const bool Main = IsMainThread();
  const auto Deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, Milliseconds));
  std::unique_lock<std::mutex> Lock(S.Mutex);
  for (;;) {
    if (ThreadsRunning.load() == 0) return true;
    if (Main && CallsWaiting(S)) {
      Lock.unlock();
      RunQueuedCalls();
      Lock.lock();
      continue;
    }
    if (S.Changed.wait_until(Lock, Deadline) == std::cv_status::timeout)
      return ThreadsRunning.load() == 0;
  }
}

void TThread::Synchronize(const std::function<void()>& Method) {
  SharedState& S = Shared();
  if (IsMainThread()) {
    {
      std::lock_guard<std::mutex> Lock(S.Mutex);
      if (S.Ended) return;
    }
    Method();
    return;
  }
  QueuedCall Call;
  Call.Method = &Method;
  {
    std::unique_lock<std::mutex> Lock(S.Mutex);
    if (S.Ended) return;
    S.Queue.push_back(&Call);
    if (S.WakeFd >= 0) WriteWake(S.WakeFd, WakeCall);
    S.Changed.notify_all();  // a main thread waiting in WaitForAll or WaitFor
    // Once ended, the call is no longer queued; wait only while the main thread runs it.
    S.Changed.wait(Lock, [&] { return Call.Done || (S.Ended && !Call.Running); });
    if (!Call.Done) return;
  }
  if (Call.Error) std::rethrow_exception(Call.Error);
}

}  // namespace vcl
