// Components, the control base classes, alignment, and the form with its description
// builder. Ownership: a component owns what it was made with as Owner and deletes it
// first thing in its destructor, last made first, so a form's controls go while the
// form's window is still whole; each control deletes its own Qt widget, and a window
// control that goes before its children hands their widgets back to them (detached from
// Qt's parent) so that Qt never deletes a widget the model still holds. The individual
// controls are in vcl_controls.cpp, the application and threads in vcl_app.cpp.
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "vcl_impl.h"

namespace vcl {

namespace {

std::uint64_t NextSequence = 0;  // main thread only, like every control

// While a form is being built nothing realigns: the description's geometry is complete
// only at its end, and alignment then orders by the designed positions.
int AlignSuspended = 0;

class AlignSuspension {
 public:
  AlignSuspension() { ++AlignSuspended; }
  ~AlignSuspension() { --AlignSuspended; }
  AlignSuspension(const AlignSuspension&) = delete;
  AlignSuspension& operator=(const AlignSuspension&) = delete;
};

bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(A[i])) !=
        std::tolower(static_cast<unsigned char>(B[i])))
      return false;
  }
  return true;
}

QColor ToQtColor(TColor Color, QPalette::ColorRole Role) {
  if (Color < 0) return QGuiApplication::palette().color(Role);  // system colours
  return QColor(Color & 0xff, (Color >> 8) & 0xff, (Color >> 16) & 0xff);
}

}  // namespace

// ---- TWinControlImpl -------------------------------------------------------------------

TWinControlImpl::TWinControlImpl(QWidget* Widget)
    : sequence(NextSequence++), widget_(Widget) {}

TWinControlImpl::~TWinControlImpl() { delete widget_.data(); }

void TWinControlImpl::ApplyGeometry() {
  if (QWidget* W = Widget()) W->setGeometry(left, top, std::max(0, width), std::max(0, height));
}

void TWinControlImpl::ApplyVisible() {
  QWidget* W = Widget();
  // A control without a parent would show as a window of its own.
  if (W && W->parentWidget()) W->setVisible(visible);
}

// ---- TComponent ------------------------------------------------------------------------

TComponent::TComponent(TComponent* Owner) : Owner_(Owner) {
  if (Owner_) Owner_->Owned_.emplace_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (!Owner_) return;
  auto& List = Owner_->Owned_;
  for (auto It = List.begin(); It != List.end(); ++It) {
    if (It->get() == this) {
      (void)It->release();  // being deleted already
      List.erase(It);
      break;
    }
  }
}

void TComponent::DestroyComponents() {
  while (!Owned_.empty()) {
    std::unique_ptr<TComponent> Last = std::move(Owned_.back());
    Owned_.pop_back();
    Last->Owner_ = nullptr;
  }
}

TComponent* TComponent::FindComponent(const std::string& Name) const {
  for (const auto& C : Owned_) {
    if (SameName(C->Name(), Name)) return C.get();
  }
  for (const auto& C : Owned_) {
    if (TComponent* Found = C->FindComponent(Name)) return Found;
  }
  return nullptr;
}

// ---- TControl --------------------------------------------------------------------------

TControl::TControl(TComponent* Owner) : TControl(Owner, new TWinControlImpl(new QWidget)) {}

TControl::TControl(TComponent* Owner, TWinControlImpl* Impl) : TComponent(Owner), Impl_(Impl) {}

TControl::~TControl() {
  Impl_->destroying = true;
  DestroyComponents();
  if (Parent_) {
    TWinControl* Old = Parent_;
    auto& List = Old->Controls_;
    List.erase(std::remove(List.begin(), List.end(), this), List.end());
    Parent_ = nullptr;
    if (Impl_->visible && !Old->Impl_->destroying) Old->Realign();
  }
  // Impl_ goes next and takes the widget with it.
}

void TControl::SetParent(TWinControl* Parent) {
  if (Parent == Parent_) return;
  if (Parent == this) throw std::logic_error("vcl: a control cannot be its own parent");
  TWinControl* Old = Parent_;
  if (Old) {
    auto& List = Old->Controls_;
    List.erase(std::remove(List.begin(), List.end(), this), List.end());
  }
  Parent_ = Parent;
  if (Parent_) Parent_->Controls_.push_back(this);
  if (QWidget* W = Impl_->Widget()) {
    W->setParent(Parent_ ? Parent_->Impl_->Widget() : nullptr);
    Impl_->ApplyGeometry();
    Impl_->ApplyVisible();  // Qt hides a widget that changes parent
  }
  if (Old) Old->Realign();
  if (Parent_) Parent_->Realign();
}

int TControl::Left() const { return Impl_->left; }
int TControl::Top() const { return Impl_->top; }
int TControl::Width() const { return Impl_->width; }
int TControl::Height() const { return Impl_->height; }

void TControl::SetLeft(int Value) { SetBounds(Value, Top(), Width(), Height()); }
void TControl::SetTop(int Value) { SetBounds(Left(), Value, Width(), Height()); }
void TControl::SetWidth(int Value) { SetBounds(Left(), Top(), Value, Height()); }
void TControl::SetHeight(int Value) { SetBounds(Left(), Top(), Width(), Value); }

void TControl::SetBounds(int Left, int Top, int Width, int Height) {
  MoveTo(Left, Top, Width, Height);
  if (Parent_) Parent_->Realign();
}

void TControl::MoveTo(int Left, int Top, int Width, int Height) {
  TWinControlImpl& I = *Impl_;
  const bool Resized = Width != I.width || Height != I.height;
  if (!Resized && Left == I.left && Top == I.top) return;
  I.left = Left;
  I.top = Top;
  I.width = Width;
  I.height = Height;
  I.ApplyGeometry();
  if (!Resized) return;
  I.Layout();
  if (auto* Win = dynamic_cast<TWinControl*>(this)) Win->Realign();
}

void TControl::SetAlign(TAlign Value) {
  if (Value == Align_) return;
  Align_ = Value;
  if (Parent_) Parent_->Realign();
}

bool TControl::Visible() const { return Impl_->visible; }

void TControl::SetVisible(bool Value) {
  if (Value == Impl_->visible) return;
  Impl_->visible = Value;
  Impl_->ApplyVisible();
  if (Parent_) Parent_->Realign();
}

void TControl::SetCaption(const std::string& Value) {
  Caption_ = Value;
  Impl_->ApplyCaption(ToQt(Value));
}

const TFontDesign& TControl::Font() const {
  if (Impl_->own_font || !Parent_) return Font_;
  return Parent_->Font();
}

void TControl::SetFont(const TFontDesign& Font) {
  Font_ = Font;
  Impl_->own_font = Font.Name != nullptr;
  // The name is kept here: the caller's string need not outlive the call.
  Impl_->font_name = Font.Name ? Font.Name : "";
  Font_.Name = Impl_->own_font ? Impl_->font_name.c_str() : nullptr;
  ApplyFont();
}

void TControl::ApplyFont() {
  QWidget* W = Impl_->Widget();
  if (!W) return;
  if (!Impl_->own_font) {
    // Nothing resolved: Qt hands down the parent's font and colours.
    W->setFont(QFont());
    W->setPalette(QPalette());
    return;
  }
  QFont F(ToQt(Impl_->font_name));
  if (Font_.Height != 0) F.setPixelSize(std::abs(Font_.Height));
  F.setBold(Font_.Bold);
  W->setFont(F);
  QPalette P;
  for (QPalette::ColorRole Role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    P.setColor(Role, ToQtColor(Font_.Color, Role));
  W->setPalette(P);
}

// ---- TWinControl -----------------------------------------------------------------------

TWinControl::TWinControl(TComponent* Owner)
    : TWinControl(Owner, new TWinControlImpl(new QWidget)) {}

TWinControl::TWinControl(TComponent* Owner, TWinControlImpl* Impl) : TControl(Owner, Impl) {}

TWinControl::~TWinControl() {
  Impl_->destroying = true;
  DestroyComponents();
  // Children owned elsewhere outlive this control: take their widgets out of ours.
  for (TControl* Child : Controls_) {
    Child->Parent_ = nullptr;
    if (QWidget* W = Child->Impl_->Widget()) W->setParent(nullptr);
  }
  Controls_.clear();
}

int TWinControl::ClientOrigin() const { return 0; }
int TWinControl::ClientWidth() const { return std::max(0, Width() - 2 * ClientOrigin()); }
int TWinControl::ClientHeight() const { return std::max(0, Height() - 2 * ClientOrigin()); }

// The designed toolkit's alignment: top ones stacked downward by their Top, bottom ones
// upward starting with the lowest, then left, right, and the client ones fill the rest.
void TWinControl::Realign() {
  if (AlignSuspended > 0 || Impl_->destroying) return;
  const int Origin = ClientOrigin();
  int L = Origin, T = Origin;
  int R = Origin + ClientWidth(), B = Origin + ClientHeight();

  auto Take = [this](TAlign A, auto Before) {
    std::vector<TControl*> List;
    for (TControl* C : Controls_)
      if (C->Align() == A && C->Visible()) List.push_back(C);
    std::sort(List.begin(), List.end(), [&](TControl* X, TControl* Y) {
      if (Before(X, Y)) return true;
      if (Before(Y, X)) return false;
      return X->Impl_->sequence < Y->Impl_->sequence;
    });
    return List;
  };
  auto Span = [](int From, int To) { return std::max(0, To - From); };
  auto ByTop = [](TControl* X, TControl* Y) { return X->Top() < Y->Top(); };
  auto Lowest = [](TControl* X, TControl* Y) { return X->Top() > Y->Top(); };
  auto ByLeft = [](TControl* X, TControl* Y) { return X->Left() < Y->Left(); };
  auto Rightmost = [](TControl* X, TControl* Y) { return X->Left() > Y->Left(); };
  auto Unordered = [](TControl*, TControl*) { return false; };

  for (TControl* C : Take(alTop, ByTop)) {
    C->MoveTo(L, T, Span(L, R), C->Height());
    T += C->Height();
  }
  for (TControl* C : Take(alBottom, Lowest)) {
    C->MoveTo(L, B - C->Height(), Span(L, R), C->Height());
    B -= C->Height();
  }
  for (TControl* C : Take(alLeft, ByLeft)) {
    C->MoveTo(L, T, C->Width(), Span(T, B));
    L += C->Width();
  }
  for (TControl* C : Take(alRight, Rightmost)) {
    C->MoveTo(R - C->Width(), T, C->Width(), Span(T, B));
    R -= C->Width();
  }
  for (TControl* C : Take(alClient, Unordered)) C->MoveTo(L, T, Span(L, R), Span(T, B));
}

void TWinControl::RealignTree() {
  Realign();
  for (TControl* C : Controls_)
    if (auto* Win = dynamic_cast<TWinControl*>(C)) Win->RealignTree();
}

// ---- TForm -----------------------------------------------------------------------------

namespace {

// The Qt side of a form: a top-level window whose client area is the model's size less
// the frame, fixed in size unless the border is sizeable.
class FormImpl : public TWinControlImpl {
 public:
  explicit FormImpl(TForm* Form) : TWinControlImpl(new TFormWidget(Form)) {}

  void ApplyGeometry() override {
    QWidget* W = Widget();
    if (!W) return;
    const int CW = std::max(0, width - FrameWidth), CH = std::max(0, height - FrameHeight);
    W->move(left, top);
    if (Border == bsSizeable) {
      W->resize(CW, CH);
    } else {
      W->setFixedSize(CW, CH);
    }
  }

  void ApplyVisible() override {
    QWidget* W = Widget();
    if (!W) return;
    if (visible) {
      // Made first, so that Qt knows the frame and places the window by its outer edge.
      static_cast<TFormWidget*>(W)->MakeWindow();
      if (BeforeShow) BeforeShow();
      ApplyGeometry();
      W->show();
    } else {
      W->hide();
    }
  }

  void ApplyCaption(const QString& Text) override {
    if (QWidget* W = Widget()) W->setWindowTitle(Text);
  }

  void ApplyBorder(TBorderStyle Value) {
    Border = Value;
    QWidget* W = Widget();
    if (!W) return;
    W->setWindowFlag(Qt::FramelessWindowHint, Value == bsNone);
    if (Value == bsSizeable) {
      W->setMinimumSize(0, 0);
      W->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    ApplyGeometry();
  }

  TBorderStyle Border = bsSizeable;
  std::function<void()> BeforeShow;
};

}  // namespace

TFormWidget::TFormWidget(TForm* Form) : QWidget(nullptr, Qt::Window), form_(Form) {}

void TFormWidget::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  if (form_) form_->WidgetResized(Event->size().width(), Event->size().height());
}

void TFormWidget::moveEvent(QMoveEvent* Event) {
  QWidget::moveEvent(Event);
  if (form_) form_->WidgetMoved(x(), y());
}

void TFormWidget::closeEvent(QCloseEvent* Event) {
  if (!form_) {
    Event->accept();
    return;
  }
  bool Close = false;
  TForm* F = form_;
  CallHandler([F, &Close] { Close = F->WidgetCloseRequested(); });
  Event->setAccepted(Close);
}

TForm::TForm(TComponent* Owner) : TWinControl(Owner, new FormImpl(this)) {
  Impl_->visible = false;
  static_cast<FormImpl*>(Impl_.get())->BeforeShow = [this] {
    if (Shown_) return;
    Shown_ = true;
    if (Position_ != poScreenCenter) return;
    if (QScreen* S = QGuiApplication::primaryScreen()) {
      const QRect G = S->availableGeometry();
      MoveTo(G.x() + (G.width() - Width()) / 2, G.y() + (G.height() - Height()) / 2, Width(),
             Height());
    }
  };
}

TForm::~TForm() {
  if (auto* W = static_cast<TFormWidget*>(Impl_->Widget())) W->Detach();
  Impl_->destroying = true;
  DestroyComponents();
  if (Application) Application->FormDestroyed(this);
}

void TForm::SetHeight(int Value) { TControl::SetHeight(Value); }
void TForm::SetWidth(int Value) { TControl::SetWidth(Value); }
int TForm::ClientOrigin() const { return 0; }
int TForm::ClientWidth() const { return std::max(0, Width() - FrameWidth); }
int TForm::ClientHeight() const { return std::max(0, Height() - FrameHeight); }
void TForm::SetCaption(const std::string& Value) { TControl::SetCaption(Value); }

void TForm::SetBorderStyle(TBorderStyle Value) {
  BorderStyle_ = Value;
  static_cast<FormImpl*>(Impl_.get())->ApplyBorder(Value);
}

void TForm::Show() {
  if (Visible()) {
    if (QWidget* W = Impl_->Widget()) {
      W->raise();
      W->activateWindow();
    }
    return;
  }
  SetVisible(true);
}

void TForm::Close() {
  const TCloseAction Action = QueryClose();
  if (Action == caNone) return;
  if (Action == caMinimize) {
    if (QWidget* W = Impl_->Widget()) W->showMinimized();
    return;
  }
  SetVisible(false);
  Closed();
}

TCloseAction TForm::QueryClose() {
  TCloseAction Action = caHide;
  if (OnClose) OnClose(this, Action);
  return Action;
}

void TForm::Closed() {
  if (Application && Application->MainForm() == this) Application->Terminate();
}

void TForm::WidgetResized(int ClientWidth, int ClientHeight) {
  const int W = ClientWidth + FrameWidth, H = ClientHeight + FrameHeight;
  if (W == Width() && H == Height()) return;  // the model's own resize coming back
  Impl_->width = W;
  Impl_->height = H;
  Realign();
}

void TForm::WidgetMoved(int Left, int Top) {
  Impl_->left = Left;
  Impl_->top = Top;
}

bool TForm::WidgetCloseRequested() {
  const TCloseAction Action = QueryClose();
  if (Action == caNone) return false;
  if (Action == caMinimize) {
    if (QWidget* W = Impl_->Widget()) W->showMinimized();
    return false;
  }
  Impl_->visible = false;  // Qt hides the window when this returns
  Closed();
  return true;
}

void TForm::DoCreate() {
  if (OnCreate) CallHandler([this] { OnCreate(this); });
}

void TForm::RegisterEvent(const std::string& HandlerName, TNotifyEvent Handler) {
  Events_.emplace_back(HandlerName, std::move(Handler));
}

void TForm::RegisterCloseEvent(const std::string& HandlerName, TCloseEvent Handler) {
  CloseEvents_.emplace_back(HandlerName, std::move(Handler));
}

namespace {

[[noreturn]] void DesignError(const std::string& Row, const std::string& What) {
  throw std::logic_error("vcl: form description, component \"" + Row + "\": " + What);
}

// An event property on a kind of component that has no such event is a mistake in the
// description, like a handler name that nobody registered.
void RequireNoEvent(const char* Handler, const std::string& Row, const char* Property) {
  if (Handler) DesignError(Row, std::string("has no event ") + Property);
}

}  // namespace

TNotifyEvent TForm::FindEvent(const char* Name, const std::string& Row, const char* Property) {
  if (!Name) return {};
  for (const auto& E : Events_)
    if (E.first == Name) return E.second;
  DesignError(Row, std::string(Property) + " names handler \"" + Name +
                       "\", which the form has not registered");
}

TCloseEvent TForm::FindCloseEvent(const char* Name, const std::string& Row) {
  if (!Name) return {};
  for (const auto& E : CloseEvents_)
    if (E.first == Name) return E.second;
  DesignError(Row, std::string("OnClose names handler \"") + Name +
                       "\", which the form has not registered");
}

void TForm::Build(const TFormDesign& Design) {
  if (Design.empty() || Design[0].Kind != ckForm)
    throw std::logic_error("vcl: a form description starts with the form's own row");
  {
    AlignSuspension Suspended;
    const TComponentDesign& F = Design[0];
    SetName(F.Name);
    TControl::SetCaption(F.Caption);
    SetFont(F.Font);
    Position_ = F.Position;
    SetBorderStyle(F.BorderStyle);
    SetBounds(F.Left, F.Top, F.Width, F.Height);
    RequireNoEvent(F.OnClick, F.Name, "OnClick");
    RequireNoEvent(F.OnTimer, F.Name, "OnTimer");
    OnCreate = FindEvent(F.OnCreate, F.Name, "OnCreate");
    OnClose = FindCloseEvent(F.OnClose, F.Name);
    for (std::size_t i = 1; i < Design.size(); ++i) MakeComponent(Design[i]);
  }
  RealignTree();
  SetFocusChain();
}

void TForm::MakeComponent(const TComponentDesign& Row) {
  const std::string Name = Row.Name;
  if (Row.Kind == ckForm) DesignError(Name, "only the first row describes the form");
  if (!Name.empty() && FindComponent(Name)) DesignError(Name, "the name is taken");
  RequireNoEvent(Row.OnCreate, Name, "OnCreate");
  RequireNoEvent(Row.OnClose, Name, "OnClose");
  if (Row.Kind != ckCheckBox) RequireNoEvent(Row.OnClick, Name, "OnClick");
  if (Row.Kind != ckTimer) RequireNoEvent(Row.OnTimer, Name, "OnTimer");

  if (Row.Kind == ckTimer) {
    auto* Timer = new TTimer(this);
    Timer->SetName(Name);
    Timer->SetInterval(Row.Interval);
    Timer->SetEnabled(Row.Enabled);
    Timer->OnTimer = FindEvent(Row.OnTimer, Name, "OnTimer");
    return;
  }

  TWinControl* Parent = this;
  const std::string ParentName = Row.Parent ? Row.Parent : "";
  if (!ParentName.empty() && !SameName(ParentName, this->Name())) {
    Parent = dynamic_cast<TWinControl*>(FindComponent(ParentName));
    if (!Parent)
      DesignError(Name, "parent \"" + ParentName + "\" is no window control made before");
  }

  TControl* C = nullptr;
  switch (Row.Kind) {
    case ckPanel: {
      auto* P = new TPanel(this);
      P->SetBevelOuter(Row.BevelOuter);
      P->SetBorderWidth(Row.BorderWidth);
      C = P;
      break;
    }
    case ckLabel: C = new TLabel(this); break;
    case ckBevel: {
      auto* B = new TBevel(this);
      B->SetShape(Row.Shape, Row.Style);
      C = B;
      break;
    }
    case ckMaskEdit: {
      auto* E = new TMaskEdit(this);
      E->SetEditMask(Row.EditMask ? Row.EditMask : "");
      E->SetMaxLength(Row.MaxLength);
      C = E;
      break;
    }
    case ckCheckBox: {
      auto* B = new TCheckBox(this);
      B->SetAlignment(Row.Alignment);
      C = B;
      break;
    }
    case ckMemo: {
      auto* M = new TMemo(this);
      M->SetReadOnly(Row.ReadOnly);
      M->SetScrollBars(Row.ScrollBars);
      M->SetWordWrap(Row.WordWrap);
      C = M;
      break;
    }
    case ckStatusBar: {
      auto* S = new TStatusBar(this);
      S->SetPanels(Row.Panels);
      S->SetSimplePanel(Row.SimplePanel);
      S->SetSizeGrip(Row.SizeGrip);
      C = S;
      break;
    }
    default: DesignError(Name, "unknown kind of component");
  }
  C->SetName(Name);
  C->SetParent(Parent);
  C->SetFont(Row.Font);

  // The caption comes before the geometry, so that a label keeps its designed width.
  const std::string Caption = Row.Caption ? Row.Caption : "";
  if (auto* E = dynamic_cast<TMaskEdit*>(C)) {
    E->SetText(Caption);
  } else if (auto* M = dynamic_cast<TMemo*>(C)) {
    if (!Caption.empty()) M->Lines().Add(Caption);
  } else {
    C->TControl::SetCaption(Caption);
  }
  C->SetBounds(Row.Left, Row.Top, Row.Width, Row.Height);
  C->SetAlign(Row.Align);
  C->SetTabOrder(Row.TabOrder);

  // The designed state is set before the handler is connected: it raises no event.
  if (auto* B = dynamic_cast<TCheckBox*>(C)) {
    B->SetChecked(Row.Checked);
    B->OnClick = FindEvent(Row.OnClick, Name, "OnClick");
  }
}

// Keyboard focus goes through the focusable controls depth-first over the parent tree,
// the children of each parent in their TabOrder (those without one last).
void TForm::SetFocusChain() {
  std::vector<QWidget*> Chain;
  std::function<void(const TWinControl*)> Walk = [&](const TWinControl* Parent) {
    std::vector<TControl*> Children = Parent->Controls();
    std::stable_sort(Children.begin(), Children.end(), [](TControl* X, TControl* Y) {
      auto Key = [](TControl* C) { return C->TabOrder() < 0 ? INT_MAX : C->TabOrder(); };
      return Key(X) < Key(Y);
    });
    for (TControl* C : Children) {
      if (C->Impl_->Focusable() && C->Impl_->Widget()) Chain.push_back(C->Impl_->Widget());
      if (auto* Win = dynamic_cast<TWinControl*>(C)) Walk(Win);
    }
  };
  Walk(this);
  for (std::size_t i = 0; i + 1 < Chain.size(); ++i) QWidget::setTabOrder(Chain[i], Chain[i + 1]);
  if (!Chain.empty()) Chain.front()->setFocus(Qt::OtherFocusReason);
}

}  // namespace vcl
