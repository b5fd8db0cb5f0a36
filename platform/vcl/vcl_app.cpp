// The application object, the message box, and threads with their main-thread calls.
// The application owns the Qt application and its forms, turns SIGINT and SIGTERM into a
// close of the main form, and runs the event loop. Other threads never touch Qt: a call
// they want run on the main thread goes into a mutex-guarded queue, and a byte on a wake
// pipe (watched by a socket notifier on the main thread) has the main thread run it. The
// queue and the wake pipe's write end outlive everything, since detached threads may
// still call in while the process ends. Controls and forms are in vcl.cpp and
// vcl_controls.cpp.
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "vcl_impl.h"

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

int MessageDlg(const std::string& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int) {
  if (!IsMainThread()) throw std::logic_error("vcl: MessageDlg is for the main thread only");
  if (QCoreApplication::instance() == nullptr || !Application || Application->Headless()) {
    std::fwrite(Msg.data(), 1, Msg.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return mrOk;
  }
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
  static const struct {
    TMsgDlgBtn Button;
    QMessageBox::StandardButton Qt;
    int Result;
  } Map[] = {{mbYes, QMessageBox::Yes, mrYes},       {mbNo, QMessageBox::No, mrNo},
             {mbOK, QMessageBox::Ok, mrOk},          {mbCancel, QMessageBox::Cancel, mrCancel},
             {mbAbort, QMessageBox::Abort, mrAbort}, {mbRetry, QMessageBox::Retry, mrRetry},
             {mbIgnore, QMessageBox::Ignore, mrIgnore}};
  QMessageBox::StandardButtons Set;
  for (const auto& M : Map)
    if (Buttons & M.Button) Set |= M.Qt;
  if (Set == QMessageBox::StandardButtons()) Set = QMessageBox::Ok;
  Box.setStandardButtons(Set);
  const int Clicked = Box.exec();
  for (const auto& M : Map)
    if (Clicked == M.Qt) return M.Result;
  return mrCancel;  // closed by its window button
}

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
  bool Running = false;  // inside Run's event loop
  bool Ran = false;
  TLineWriter Output{STDOUT_FILENO, "standard output", "log lines"};
};

TApplication::TApplication() : TComponent(nullptr), Impl_(std::make_unique<Impl>()) {}

TApplication::~TApplication() { Shutdown(); }

bool TApplication::Headless() const {
  if (Impl_->Initialized) return Impl_->Headless;
  return HeadlessAsked_ || OffscreenAsked() || ChooseDisplay(false).Platforms.empty();
}

namespace {

void ReportNoDisplay(const std::string& Described) {
  std::fprintf(stderr, "%s: no display could be opened (%s): running headless\n",
               program_invocation_short_name, Described.c_str());
  std::fflush(stderr);
}

}  // namespace

// A program with many sockets open at once (a relay holds two per connection) may use as
// many descriptors as the system lets it.
static void RaiseDescriptorLimit() {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
  }
}

void TApplication::Initialize() {
  if (Impl_->Initialized) return;
  RaiseDescriptorLimit();
  // A reader of standard output or standard error that goes away must not end the
  // program: writes to its pipe fail instead. Never put back: a writer left stuck at the
  // end may still write when its reader goes.
  std::signal(SIGPIPE, SIG_IGN);
  MainThreadId.store(std::this_thread::get_id());
  // A start that is not headless by request finds its display first: Qt would end the
  // process on one that cannot be opened. Without one it runs headless and says so.
  Impl_->Headless = HeadlessAsked_ || OffscreenAsked();
  DisplayChoice Display;
  if (!Impl_->Headless) {
    Display = ChooseDisplay(true);
    Impl_->Headless = Display.Platforms.empty();
    if (Impl_->Headless) ReportNoDisplay(Display.Described);
  }
  if (!Impl_->Headless) {
    // Offscreen last: should Qt fail on every display after all, it still starts.
    Impl_->Platforms.clear();
    for (const std::string& Platform : Display.Platforms) Impl_->Platforms += Platform + ";";
    Impl_->Platforms += "offscreen";
  }
  Impl_->Argv[2] = Impl_->Platforms.data();
  Impl_->App = std::make_unique<QApplication>(Impl_->Argc, Impl_->Argv);
  if (!Impl_->Headless && QGuiApplication::platformName() == "offscreen") {
    Impl_->Headless = true;
    ReportNoDisplay(Display.Described);
  }
  QApplication::setQuitOnLastWindowClosed(false);  // the main form's close decides
  if (!Title_.empty()) QGuiApplication::setApplicationDisplayName(ToQt(Title_));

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

// The wake pipe is readable: run the queued calls, and close the main form as its user
// would if a termination signal came.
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
  RunQueuedCalls();
  if (!Signalled || Terminated_) return;
  if (MainForm_) {
    TForm* Form = MainForm_;
    CallHandler([Form] { Form->Close(); });
  } else {
    Terminate();
  }
}

void TApplication::SetTitle(const std::string& Value) {
  Title_ = Value;
  if (QCoreApplication::instance() != nullptr) QGuiApplication::setApplicationDisplayName(ToQt(Value));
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
  // exit, not quit: quit would first send every window a close request.
  if (Impl_->Running) QCoreApplication::exit(0);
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
