// The window toolkit that the program is written against: an application object, a form
// built from a form description, the handful of controls the main window uses, a timer,
// the modal message box and a thread class with a main-thread call. It is written on
// Qt 6 Widgets; nothing above this header sees Qt.
//
// Geometry is in pixels and fixed: controls sit where the description puts them and are
// moved only by alignment (alTop, alBottom, alLeft, alRight, alClient), which works as
// the designed toolkit's does. A form's Width and Height are its outer size, frame and
// caption included; its client area is smaller by FrameWidth and FrameHeight.
//
// Every control belongs to the thread that runs the application; only TThread's
// Synchronize may be called from other threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vcl {

// ---- Values of the form description ---------------------------------------------------

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TBevelCut { bvNone, bvLowered, bvRaised };
enum TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine };
enum TBevelStyle { bsLowered, bsRaised };
enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };
enum TLeftRight { taLeftJustify, taRightJustify };
enum TPosition { poDesigned, poScreenCenter };
enum TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog };
enum TControlKind {
  ckForm,
  ckPanel,
  ckLabel,
  ckBevel,
  ckMaskEdit,
  ckCheckBox,
  ckMemo,
  ckStatusBar,
  ckTimer
};

using TColor = std::int32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWindowText = -0x7ffffff8;  // the system's window-text colour

// The outer size of a window less its client area: borders and caption bar.
constexpr int FrameWidth = 8;
constexpr int FrameHeight = 29;

struct TFontDesign {
  const char* Name = nullptr;  // nullptr: the parent's font
  int Height = 0;              // character height in pixels
  TColor Color = clWindowText;
  bool Bold = false;
};

struct TStatusPanelDesign {
  const char* Text = "";
  int Width = 50;
};

// One component of a form description. Parent names another row (or the form); a row
// names only the properties that its kind uses, the others keep these defaults. Event
// properties name a handler that the form registers (TForm::RegisterEvent).
struct TComponentDesign {
  const char* Name = "";
  TControlKind Kind = ckPanel;
  const char* Parent = "";
  TAlign Align = alNone;
  int Left = 0, Top = 0, Width = 0, Height = 0;
  const char* Caption = "";  // caption, or text of an edit field
  int TabOrder = -1;         // -1: none
  TFontDesign Font = {};
  // form
  TPosition Position = poDesigned;
  TBorderStyle BorderStyle = bsSizeable;
  // panel
  TBevelCut BevelOuter = bvRaised;
  int BorderWidth = 0;
  // bevel
  TBevelShape Shape = bsBox;
  TBevelStyle Style = bsLowered;
  // mask edit
  const char* EditMask = "";
  int MaxLength = 0;  // 0: no limit
  // check box
  bool Checked = false;
  TLeftRight Alignment = taRightJustify;  // taLeftJustify: caption on the left of the box
  // memo
  bool ReadOnly = false;
  TScrollStyle ScrollBars = ssNone;
  bool WordWrap = true;
  // status bar
  std::vector<TStatusPanelDesign> Panels = {};
  bool SimplePanel = false;
  bool SizeGrip = true;
  // timer
  int Interval = 1000;
  bool Enabled = true;
  // events
  const char* OnCreate = nullptr;
  const char* OnClose = nullptr;
  const char* OnClick = nullptr;
  const char* OnTimer = nullptr;
};

using TFormDesign = std::vector<TComponentDesign>;  // first row: the form itself

// ---- Objects ---------------------------------------------------------------------------

class TObject {
 public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;
enum TCloseAction { caNone, caHide, caFree, caMinimize };
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;

class TForm;
class TWinControlImpl;  // the Qt side of a control
class TImplAccess;      // the toolkit's own way to the Qt side of its objects

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* Owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& Name() const { return Name_; }
  void SetName(const std::string& Name) { Name_ = Name; }
  TComponent* Owner() const { return Owner_; }
  // A component owned directly or indirectly by this one, or nullptr.
  TComponent* FindComponent(const std::string& Name) const;

 protected:
  // Deletes the owned components, last made first. Destructors of classes that own a Qt
  // widget call it first, so owned controls go while their parents are still whole.
  void DestroyComponents();

 private:
  std::string Name_;
  TComponent* Owner_;
  std::vector<std::unique_ptr<TComponent>> Owned_;
};

class TWinControl;

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* Owner);
  ~TControl() override;

  TWinControl* Parent() const { return Parent_; }
  virtual void SetParent(TWinControl* Parent);

  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetLeft(int Value);
  void SetTop(int Value);
  virtual void SetWidth(int Value);
  virtual void SetHeight(int Value);
  void SetBounds(int Left, int Top, int Width, int Height);

  TAlign Align() const { return Align_; }
  void SetAlign(TAlign Value);
  virtual bool Visible() const;
  virtual void SetVisible(bool Value);
  const std::string& Caption() const { return Caption_; }
  virtual void SetCaption(const std::string& Value);
  int TabOrder() const { return TabOrder_; }
  void SetTabOrder(int Value) { TabOrder_ = Value; }
  const TFontDesign& Font() const;        // the font in effect: its own, else the parent's
  void SetFont(const TFontDesign& Font);  // Name == nullptr: use the parent's font

 protected:
  // For subclasses: Impl is the Qt side of the control, made by the subclass.
  TControl(TComponent* Owner, TWinControlImpl* Impl);
  std::unique_ptr<TWinControlImpl> Impl_;

 private:
  friend class TWinControl;
  friend class TForm;
  friend class TImplAccess;
  // Sets the geometry without realigning the parent (alignment itself uses it).
  void MoveTo(int Left, int Top, int Width, int Height);
  void ApplyFont();
  TWinControl* Parent_ = nullptr;
  TAlign Align_ = alNone;
  std::string Caption_;
  int TabOrder_ = -1;
  TFontDesign Font_;
};

class TWinControl : public TControl {
 public:
  explicit TWinControl(TComponent* Owner);
  ~TWinControl() override;
  const std::vector<TControl*>& Controls() const { return Controls_; }
  // Client area inside bevels and border, in the control's own coordinates.
  virtual int ClientOrigin() const;  // inset from each edge
  virtual int ClientWidth() const;
  virtual int ClientHeight() const;
  // Lays out the aligned children, as after any change of size, alignment or visibility.
  void Realign();

 protected:
  TWinControl(TComponent* Owner, TWinControlImpl* Impl);

 private:
  friend class TControl;
  friend class TForm;
  void RealignTree();  // this control and every control below it, parents first
  std::vector<TControl*> Controls_;
};

class TPanel : public TWinControl {
 public:
  explicit TPanel(TComponent* Owner);
  TBevelCut BevelOuter() const { return BevelOuter_; }
  void SetBevelOuter(TBevelCut Value);
  int BorderWidth() const { return BorderWidth_; }
  void SetBorderWidth(int Value);
  int ClientOrigin() const override;

 private:
  TBevelCut BevelOuter_ = bvRaised;
  int BorderWidth_ = 0;
};

class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* Owner);
  void SetCaption(const std::string& Value) override;  // widens the label to its text
};

class TBevel : public TControl {
 public:
  explicit TBevel(TComponent* Owner);
  void SetShape(TBevelShape Shape, TBevelStyle Style);
};

// An edit field with an optional edit mask "positions;keep-literals;blank". With mask
// "99999;1; " the field holds five positions that take only digits; Text() is always
// five characters long, a blank standing in each empty position, and SetText fills the
// positions from the first one on.
class TMaskEdit : public TWinControl {
 public:
  explicit TMaskEdit(TComponent* Owner);
  const std::string& EditMask() const { return EditMask_; }
  void SetEditMask(const std::string& Mask);
  int MaxLength() const;
  void SetMaxLength(int Value);  // 0: no limit
  std::string Text() const;
  void SetText(const std::string& Value);

 private:
  std::string EditMask_;
};

// Raises OnClick on every change of its state, whether the user clicked it or the
// program set it, and never when set to the state that it already has.
class TCheckBox : public TWinControl {
 public:
  explicit TCheckBox(TComponent* Owner);
  ~TCheckBox() override;
  bool Checked() const;
  void SetChecked(bool Value);
  void SetAlignment(TLeftRight Value);
  void SetCaption(const std::string& Value) override;
  TNotifyEvent OnClick;
};

class TStrings {
 public:
  virtual ~TStrings() = default;
  virtual void Add(const std::string& S) = 0;
  virtual int Count() const = 0;
  virtual std::string operator[](int Index) const = 0;
};

// A multi-line text field. Lines().Add appends a last line and the view follows it.
//
// The memo keeps its newest lines within two bounds, MaxLines lines and MaxBytes bytes of
// memory; older ones go as new ones come, and the newest line always stays. A line counts
// for what the text widget keeps of it: LineBytes plus CharBytes for each character (in
// Qt's UTF-16 units), measured on the widget (a line of 45 characters takes about 800
// bytes), so that the default bound of 4 MiB holds about 5,000 such lines.
class TMemo : public TWinControl {
 public:
  explicit TMemo(TComponent* Owner);
  ~TMemo() override;
  TStrings& Lines();
  static constexpr int DefaultMaxLines = 100000;
  static constexpr std::size_t DefaultMaxBytes = std::size_t{4} << 20;
  static constexpr std::size_t LineBytes = 640;
  static constexpr std::size_t CharBytes = 4;
  int MaxLines() const;
  void SetMaxLines(int Value);  // at least 1
  std::size_t MaxBytes() const;
  void SetMaxBytes(std::size_t Value);
  // What the lines held now count for, by the measure above.
  std::size_t Bytes() const;
  // How many lines of the memo's font its height holds, a line cut off at the bottom
  // counted in: no more than this need be kept to fill it.
  int LinesInView() const;
  void SetReadOnly(bool Value);
  void SetScrollBars(TScrollStyle Value);
  void SetWordWrap(bool Value);

 private:
  std::unique_ptr<TStrings> Lines_;
};

class TStatusPanel {
 public:
  virtual ~TStatusPanel() = default;
  virtual std::string Text() const = 0;
  virtual void SetText(const std::string& Value) = 0;
  virtual int Width() const = 0;
};

class TStatusBar : public TWinControl {
 public:
  explicit TStatusBar(TComponent* Owner);
  ~TStatusBar() override;
  void SetPanels(const std::vector<TStatusPanelDesign>& Panels);
  int PanelCount() const;
  TStatusPanel& Panel(int Index);
  void SetSizeGrip(bool Value);
  void SetSimplePanel(bool Value);

 private:
  std::vector<std::unique_ptr<TStatusPanel>> Panels_;
};

class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* Owner);
  ~TTimer() override;
  int Interval() const;
  void SetInterval(int Milliseconds);
  bool Enabled() const;
  void SetEnabled(bool Value);
  TNotifyEvent OnTimer;

 private:
  struct Impl;
  std::unique_ptr<Impl> Impl_;
};

// A top-level window built from a form description. The constructor builds every
// component of the description and connects the events that name registered handlers;
// OnCreate runs only when the application creates the form (TApplication::CreateForm).
class TForm : public TWinControl {
 public:
  explicit TForm(TComponent* Owner);
  ~TForm() override;

  void SetHeight(int Value) override;  // outer height
  void SetWidth(int Value) override;   // outer width
  int ClientOrigin() const override;
  int ClientWidth() const override;
  int ClientHeight() const override;
  void SetCaption(const std::string& Value) override;
  TPosition Position() const { return Position_; }
  void SetPosition(TPosition Value) { Position_ = Value; }
  TBorderStyle BorderStyle() const { return BorderStyle_; }
  void SetBorderStyle(TBorderStyle Value);

  void Show();
  // Closes the form as the user would: OnClose runs, then (unless it set caNone) the
  // form is hidden; closing the application's main form ends the application.
  void Close();

  TNotifyEvent OnCreate;
  TCloseEvent OnClose;

  // Runs OnCreate (called by TApplication::CreateForm). An exception that escapes it
  // ends the handler there and is reported as one escaping any event handler: an error
  // box with its message ("Out of memory" for exhausted memory), on standard error when
  // headless. The form stays, and the application runs it all the same.
  void DoCreate();

 protected:
  // Handlers named in the description's event properties, registered before Build.
  void RegisterEvent(const std::string& HandlerName, TNotifyEvent Handler);
  void RegisterCloseEvent(const std::string& HandlerName, TCloseEvent Handler);
  // Makes every component of the description (the first row describes the form itself).
  void Build(const TFormDesign& Design);
  template <class T>
  T* Component(const std::string& Name) const {
    return dynamic_cast<T*>(FindComponent(Name));
  }

 private:
  std::vector<std::pair<std::string, TNotifyEvent>> Events_;
  std::vector<std::pair<std::string, TCloseEvent>> CloseEvents_;
  TPosition Position_ = poDesigned;
  TBorderStyle BorderStyle_ = bsSizeable;
  bool Shown_ = false;  // shown once: poScreenCenter has placed it

  friend class TFormWidget;
  // From the Qt widget: the window manager resized or moved it, or asks to close it.
  void WidgetResized(int ClientWidth, int ClientHeight);
  void WidgetMoved(int Left, int Top);
  bool WidgetCloseRequested();  // true: let the window close
  TCloseAction QueryClose();    // runs OnClose, returns the action it chose
  void Closed();                // after a close that was not refused
  TNotifyEvent FindEvent(const char* Name, const std::string& Row, const char* Property);
  TCloseEvent FindCloseEvent(const char* Name, const std::string& Row);
  void MakeComponent(const TComponentDesign& Row);
  void SetFocusChain();
};

// ---- Message box -----------------------------------------------------------------------

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn {
  mbYes = 1,
  mbNo = 2,
  mbOK = 4,
  mbCancel = 8,
  mbAbort = 16,
  mbRetry = 32,
  mbIgnore = 64
};
using TMsgDlgButtons = int;  // a set of TMsgDlgBtn
constexpr int mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6,
              mrNo = 7;

// Shows a modal box and returns the button pressed. While it is open the main thread goes
// on handling messages and the main-thread calls of other threads (TThread::Synchronize),
// so such a call may open a box of its own above it; MessageDlg returns once its box and
// every box opened above it have closed. A box is not opened while one with the same text
// is open: MessageDlg then returns mrNone at once, no button having been pressed. When the
// application ends (Terminate inside Run, or while a box is open; SIGINT, SIGTERM) the
// open boxes close and return mrCancel, and later calls return mrCancel without a box.
// Without a display (headless) the box is one line on standard error holding exactly
// Msg, and counts as closed with OK.
int MessageDlg(const std::string& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx);

// ---- Lines for a file descriptor -------------------------------------------------------

// Writes lines to a file descriptor (standard output, say) from a thread of its own, so
// that whoever adds a line never waits for the reader at the other end, however slow or
// stopped it is. The descriptor stays the caller's: it is neither closed nor made
// non-blocking (that would change it for every process that shares it).
//
// Lines keep their order. What is not written yet, queued or being written, is at most
// MaxBytes bytes; a line that finds no room is dropped and counted, and once the
// descriptor takes lines again, in the place of those that went, comes one line
// "N LINES dropped" (LINES as named at construction, e.g. "log lines"). A descriptor
// that can no longer be written (its reader has gone: EPIPE) is said so once on standard
// error, "PROGRAM: NAME is closed: LINES are no longer written there" (another error:
// "PROGRAM: NAME cannot be written (REASON): ..."), and later lines are let go. The
// thread never takes SIGPIPE.
//
// The thread starts with the first line (again with a later one, should threads have run
// out then). Add, Flush and Close may be called from any thread.
class TLineWriter {
 public:
  static constexpr std::size_t DefaultMaxBytes = std::size_t{1} << 20;
  TLineWriter(int Fd, std::string Name, std::string Lines, std::size_t MaxBytes = DefaultMaxBytes);
  ~TLineWriter();  // Close(1000)
  TLineWriter(const TLineWriter&) = delete;
  TLineWriter& operator=(const TLineWriter&) = delete;

  // Queues Line for writing, followed by a line end; never waits for the descriptor.
  void Add(const std::string& Line);
  // Waits at most Milliseconds until every line added so far is written (or let go, the
  // descriptor being gone). True when it is.
  bool Flush(int Milliseconds);
  // Lets the thread write what is queued and end, waiting for it at most Milliseconds. A
  // thread still stuck in a write then is left to end with the process, holding nothing
  // but its queue; the descriptor must stay open until then. Lines added after Close are
  // let go.
  void Close(int Milliseconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> Impl_;
};

// ---- Application -----------------------------------------------------------------------

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  // Headless: no window is shown, message boxes go to standard error. Set before
  // Initialize; also in force with QT_QPA_PLATFORM=offscreen, and when no display can be
  // opened. Before Initialize, Headless() judges from the environment alone. (On the
  // offscreen display that tests ask for, vcl_testing.h, the environment is not read:
  // headless is what SetHeadless says.)
  void SetHeadless(bool Value) { HeadlessAsked_ = Value; }
  bool Headless() const;

  // Starts the toolkit. Unless headless was asked for, it first connects to the display
  // (the X server of DISPLAY, the Wayland compositor of WAYLAND_DISPLAY, as
  // QT_QPA_PLATFORM names or Qt would choose them); when none can be opened it runs
  // headless and says so in one line on standard error: "PROGRAM: no display could be
  // opened (DISPLAY=:99): running headless".
  void Initialize();
  const std::string& Title() const { return Title_; }
  void SetTitle(const std::string& Value);
  // The icon of the program's windows (title bar, task switcher, message boxes): an SVG
  // image, given as its text, which the toolkit draws at the sizes a desktop asks for.
  // May be set before Initialize. Text that is not an SVG image leaves the platform's
  // default icon.
  void SetIcon(const std::string& SvgText);

  // Makes a form of class T; Reference holds it before its OnCreate runs. The first
  // form created is the main form.
  template <class T>
  void CreateForm(T*& Reference) {
    T* Form = new T(this);
    Reference = Form;
    Adopt(Form);
    Form->DoCreate();
  }
  TForm* MainForm() const { return MainForm_; }

  // Shows the main form (unless headless or already told to end) and handles messages
  // until the main form closes or Terminate is called. SIGINT and SIGTERM close the main
  // form as the user would, at once also while message boxes are open (they close with
  // it; so does a box that OnCreate opened before Run). On return, relay threads woken
  // by the close have had a short bounded time (2 s) to end. If they all did, the forms
  // (main form included) and Qt are deleted before Run returns; if one is still running,
  // everything is left for the end of the process, so that the thread can still use its
  // form.
  void Run();
  // Ends the application: Run returns, or is not entered. Inside Run, and while a box is
  // open, it also ends every event loop (the open boxes close) and the main-thread calls
  // (those waiting return without running, as once Run has ended).
  void Terminate();
  bool Terminated() const { return Terminated_; }
  // Handles the messages that are waiting (timers, main-thread calls, input).
  void ProcessMessages();

  // The process's standard output, for the program's log: a line writer whose lines
  // are called "log lines". Run closes it once the message loop has ended, giving it up
  // to a second to write what is queued, so that a reader that has stopped cannot hold
  // up the end of the program. Initialize makes SIGPIPE harmless to the process (it is
  // ignored), so that a write to a pipe whose reader has gone fails instead of ending it.
  TLineWriter& StandardOutput();

 private:
  friend class TForm;
  friend class TImplAccess;
  void Adopt(TForm* Form);
  void FormDestroyed(TForm* Form);
  void Woken();     // the wake pipe has data: queued calls, termination signals
  void Shutdown();  // deletes the forms, then the Qt application
  bool HeadlessAsked_ = false;
  bool Terminated_ = false;
  std::string Title_;
  std::string Icon_;
  TForm* MainForm_ = nullptr;
  struct Impl;
  std::unique_ptr<Impl> Impl_;
};

// The application object, made by the toolkit when the program starts. There is one Qt
// application per process: forms may be created and deleted repeatedly, Run is called at
// most once. Run deletes the forms and Qt when it ends (see Run). A program or test that
// does not call Run deletes this object itself before main returns (and sets this to
// nullptr): Qt cannot be taken down from exit handlers.
extern TApplication* Application;

// ---- Threads ---------------------------------------------------------------------------

// A thread object. Execute runs on the object's own thread once Start is called; then
// DoTerminate; then, if FreeOnTerminate is set, the object deletes itself on its own
// thread. Synchronize runs a routine on the main thread and returns when it has run.
class TThread : public TObject {
 public:
  TThread();
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Set FreeOnTerminate before Start: the thread reads it when it ends.
  void Start();
  void Terminate() { Terminated_ = true; }
  // Waits until Execute and DoTerminate have returned (handling main-thread calls
  // meanwhile when called on the main thread). Not for FreeOnTerminate threads, and
  // never from the thread itself. A subclass whose Execute uses its own members calls
  // Terminate and WaitFor in its destructor: the base destructor waits only after the
  // subclass's members are gone.
  void WaitFor();
  bool FreeOnTerminate() const { return FreeOnTerminate_; }
  void SetFreeOnTerminate(bool Value) { FreeOnTerminate_ = Value; }

  // Threads started and not yet ended, process-wide.
  static int RunningCount();
  // Waits at most Milliseconds for RunningCount() to reach 0, handling main-thread calls
  // meanwhile when called on the main thread. True when it did.
  static bool WaitForAll(int Milliseconds);

 protected:
  virtual void Execute() = 0;
  virtual void DoTerminate() {}
  bool Terminated() const { return Terminated_; }
  // On the main thread: runs Method at once. Elsewhere: has the main thread run it and
  // waits until it has run. Once the application has ended, returns without running it.
  void Synchronize(const std::function<void()>& Method);

 private:
  static void Run(TThread* Self);
  void WaitUntilFinished();
  std::atomic<bool> Terminated_{false};
  bool FreeOnTerminate_ = false;
  struct Impl;
  std::unique_ptr<Impl> Impl_;
};

// True on the thread that runs the application.
bool IsMainThread();

}  // namespace vcl
