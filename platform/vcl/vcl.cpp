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

std::uint64_t next_sequence = 0;  // main thread only, like every control

// While a form is being built nothing realigns: the description's geometry is complete
// only at its end, and alignment then orders by the designed positions.
int align_suspended = 0;

class AlignSuspension {
 public:
  AlignSuspension() { ++align_suspended; }
  ~AlignSuspension() { --align_suspended; }
  AlignSuspension(const AlignSuspension&) = delete;
  AlignSuspension& operator=(const AlignSuspension&) = delete;
};

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

QColor ToQtColor(TColor color, QPalette::ColorRole role) {
  if (color < 0) return QGuiApplication::palette().color(role);  // system colours
  return QColor(color & 0xff, (color >> 8) & 0xff, (color >> 16) & 0xff);
}

}  // namespace

// ---- TWinControlImpl -------------------------------------------------------------------

TWinControlImpl::TWinControlImpl(QWidget* widget) : sequence(next_sequence++), widget_(widget) {}

TWinControlImpl::~TWinControlImpl() { delete widget_.data(); }

void TWinControlImpl::ApplyGeometry() {
  if (QWidget* widget = Widget())
    widget->setGeometry(left, top, std::max(0, width), std::max(0, height));
}

void TWinControlImpl::ApplyVisible() {
  QWidget* widget = Widget();
  // A control without a parent would show as a window of its own.
  if (widget && widget->parentWidget()) widget->setVisible(visible);
}

// ---- TComponent ------------------------------------------------------------------------

TComponent::TComponent(TComponent* owner) : Owner_(owner) {
  if (Owner_) Owner_->Owned_.emplace_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (!Owner_) return;
  auto& list = Owner_->Owned_;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() == this) {
      (void)it->release();  // being deleted already
      list.erase(it);
      break;
    }
  }
}

void TComponent::DestroyComponents() {
  while (!Owned_.empty()) {
    std::unique_ptr<TComponent> last = std::move(Owned_.back());
    Owned_.pop_back();
    last->Owner_ = nullptr;
  }
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  for (const auto& component : Owned_) {
    if (SameName(component->Name(), name)) return component.get();
  }
  for (const auto& component : Owned_) {
    if (TComponent* found = component->FindComponent(name)) return found;
  }
  return nullptr;
}

// ---- TControl --------------------------------------------------------------------------

TControl::TControl(TComponent* owner) : TControl(owner, new TWinControlImpl(new QWidget)) {}

TControl::TControl(TComponent* owner, TWinControlImpl* impl) : TComponent(owner), Impl_(impl) {}

TControl::~TControl() {
  Impl_->destroying = true;
  DestroyComponents();
  if (Parent_) {
    TWinControl* old = Parent_;
    auto& list = old->Controls_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    Parent_ = nullptr;
    if (Impl_->visible && !old->Impl_->destroying) old->Realign();
  }
  // Impl_ goes next and takes the widget with it.
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == Parent_) return;
  if (parent == this) throw std::logic_error("vcl: a control cannot be its own parent");
  TWinControl* old = Parent_;
  if (old) {
    auto& list = old->Controls_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  Parent_ = parent;
  if (Parent_) Parent_->Controls_.push_back(this);
  if (QWidget* widget = Impl_->Widget()) {
    widget->setParent(Parent_ ? Parent_->Impl_->Widget() : nullptr);
    Impl_->ApplyGeometry();
    Impl_->ApplyVisible();  // Qt hides a widget that changes parent
  }
  if (old) old->Realign();
  if (Parent_) Parent_->Realign();
}

int TControl::Left() const { return Impl_->left; }
int TControl::Top() const { return Impl_->top; }
int TControl::Width() const { return Impl_->width; }
int TControl::Height() const { return Impl_->height; }

void TControl::SetLeft(int value) { SetBounds(value, Top(), Width(), Height()); }
void TControl::SetTop(int value) { SetBounds(Left(), value, Width(), Height()); }
void TControl::SetWidth(int value) { SetBounds(Left(), Top(), value, Height()); }
void TControl::SetHeight(int value) { SetBounds(Left(), Top(), Width(), value); }

void TControl::SetBounds(int left, int top, int width, int height) {
  MoveTo(left, top, width, height);
  if (Parent_) Parent_->Realign();
}

void TControl::MoveTo(int left, int top, int width, int height) {
  TWinControlImpl& impl = *Impl_;
  const bool resized = width != impl.width || height != impl.height;
  if (!resized && left == impl.left && top == impl.top) return;
  impl.left = left;
  impl.top = top;
  impl.width = width;
  impl.height = height;
  impl.ApplyGeometry();
  if (!resized) return;
  impl.Layout();
  if (auto* win = dynamic_cast<TWinControl*>(this)) win->Realign();
}

void TControl::SetAlign(TAlign value) {
  if (value == Align_) return;
  Align_ = value;
  if (Parent_) Parent_->Realign();
}

bool TControl::Visible() const { return Impl_->visible; }

void TControl::SetVisible(bool value) {
  if (value == Impl_->visible) return;
  Impl_->visible = value;
  Impl_->ApplyVisible();
  if (Parent_) Parent_->Realign();
}

void TControl::SetCaption(const std::string& value) {
  Caption_ = value;
  Impl_->ApplyCaption(ToQt(value));
}

const TFontDesign& TControl::Font() const {
  if (Impl_->own_font || !Parent_) return Font_;
  return Parent_->Font();
}

void TControl::SetFont(const TFontDesign& font) {
  Font_ = font;
  Impl_->own_font = font.Name != nullptr;
  // The name is kept here: the caller's string need not outlive the call.
  Impl_->font_name = font.Name ? font.Name : "";
  Font_.Name = Impl_->own_font ? Impl_->font_name.c_str() : nullptr;
  ApplyFont();
}

void TControl::ApplyFont() {
  QWidget* widget = Impl_->Widget();
  if (!widget) return;
  if (!Impl_->own_font) {
    // Nothing resolved: Qt hands down the parent's font and colours.
    widget->setFont(QFont());
    widget->setPalette(QPalette());
    return;
  }
  QFont font(ToQt(Impl_->font_name));
  if (Font_.Height != 0) font.setPixelSize(std::abs(Font_.Height));
  font.setBold(Font_.Bold);
  widget->setFont(font);
  QPalette palette;
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(role, ToQtColor(Font_.Color, role));
  widget->setPalette(palette);
}

// ---- TWinControl -----------------------------------------------------------------------

TWinControl::TWinControl(TComponent* owner)
    : TWinControl(owner, new TWinControlImpl(new QWidget)) {}

TWinControl::TWinControl(TComponent* owner, TWinControlImpl* impl) : TControl(owner, impl) {}

TWinControl::~TWinControl() {
  Impl_->destroying = true;
  DestroyComponents();
  // Children owned elsewhere outlive this control: take their widgets out of ours.
  for (TControl* child : Controls_) {
    child->Parent_ = nullptr;
    if (QWidget* widget = child->Impl_->Widget()) widget->setParent(nullptr);
  }
  Controls_.clear();
}

int TWinControl::ClientOrigin() const { return 0; }
int TWinControl::ClientWidth() const { return std::max(0, Width() - 2 * ClientOrigin()); }
int TWinControl::ClientHeight() const { return std::max(0, Height() - 2 * ClientOrigin()); }

// The designed toolkit's alignment: top ones stacked downward by their Top, bottom ones
// upward starting with the lowest, then left, right, and the client ones fill the rest.
void TWinControl::Realign() {
  if (align_suspended > 0 || Impl_->destroying) return;
  const int origin = ClientOrigin();
  int left = origin, top = origin;
  int right = origin + ClientWidth(), bottom = origin + ClientHeight();

  auto take = [this](TAlign align, auto before) {
    std::vector<TControl*> list;
    for (TControl* c : Controls_)
      if (c->Align() == align && c->Visible()) list.push_back(c);
    std::sort(list.begin(), list.end(), [&](TControl* x, TControl* y) {
      if (before(x, y)) return true;
      if (before(y, x)) return false;
      return x->Impl_->sequence < y->Impl_->sequence;
    });
    return list;
  };
  auto span = [](int from, int to) { return std::max(0, to - from); };
  auto by_top = [](TControl* x, TControl* y) { return x->Top() < y->Top(); };
  auto lowest = [](TControl* x, TControl* y) { return x->Top() > y->Top(); };
  auto by_left = [](TControl* x, TControl* y) { return x->Left() < y->Left(); };
  auto rightmost = [](TControl* x, TControl* y) { return x->Left() > y->Left(); };
  auto unordered = [](TControl*, TControl*) { return false; };

  for (TControl* c : take(alTop, by_top)) {
    c->MoveTo(left, top, span(left, right), c->Height());
    top += c->Height();
  }
  for (TControl* c : take(alBottom, lowest)) {
    c->MoveTo(left, bottom - c->Height(), span(left, right), c->Height());
    bottom -= c->Height();
  }
  for (TControl* c : take(alLeft, by_left)) {
    c->MoveTo(left, top, c->Width(), span(top, bottom));
    left += c->Width();
  }
  for (TControl* c : take(alRight, rightmost)) {
    c->MoveTo(right - c->Width(), top, c->Width(), span(top, bottom));
    right -= c->Width();
  }
  for (TControl* c : take(alClient, unordered))
    c->MoveTo(left, top, span(left, right), span(top, bottom));
}

void TWinControl::RealignTree() {
  Realign();
  for (TControl* c : Controls_)
    if (auto* win = dynamic_cast<TWinControl*>(c)) win->RealignTree();
}

// ---- TForm -----------------------------------------------------------------------------

namespace {

// The Qt side of a form: a top-level window whose client area is the model's size less
// the frame, fixed in size unless the border is sizeable.
class FormImpl : public TWinControlImpl {
 public:
  explicit FormImpl(TForm* form) : TWinControlImpl(new TFormWidget(form)) {}

  void ApplyGeometry() override {
    QWidget* widget = Widget();
    if (!widget) return;
    const int client_width = std::max(0, width - FrameWidth);
    const int client_height = std::max(0, height - FrameHeight);
    widget->move(left, top);
    if (border == bsSizeable) {
      widget->resize(client_width, client_height);
    } else {
      widget->setFixedSize(client_width, client_height);
    }
  }

  void ApplyVisible() override {
    QWidget* widget = Widget();
    if (!widget) return;
    if (visible) {
      // Made first, so that Qt knows the frame and places the window by its outer edge.
      static_cast<TFormWidget*>(widget)->MakeWindow();
      if (before_show) before_show();
      ApplyGeometry();
      widget->show();
    } else {
      widget->hide();
    }
  }

  void ApplyCaption(const QString& text) override {
    if (QWidget* widget = Widget()) widget->setWindowTitle(text);
  }

  void ApplyBorder(TBorderStyle value) {
    border = value;
    QWidget* widget = Widget();
    if (!widget) return;
    widget->setWindowFlag(Qt::FramelessWindowHint, value == bsNone);
    if (value == bsSizeable) {
      widget->setMinimumSize(0, 0);
      widget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    ApplyGeometry();
  }

  TBorderStyle border = bsSizeable;
  std::function<void()> before_show;
};

}  // namespace

TFormWidget::TFormWidget(TForm* form) : QWidget(nullptr, Qt::Window), form_(form) {}

void TFormWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (form_) form_->WidgetResized(event->size().width(), event->size().height());
}

void TFormWidget::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (form_) form_->WidgetMoved(x(), y());
}

void TFormWidget::closeEvent(QCloseEvent* event) {
  if (!form_) {
    event->accept();
    return;
  }
  bool may_close = false;
  TForm* form = form_;
  CallHandler([form, &may_close] { may_close = form->WidgetCloseRequested(); });
  event->setAccepted(may_close);
}

TForm::TForm(TComponent* owner) : TWinControl(owner, new FormImpl(this)) {
  Impl_->visible = false;
  static_cast<FormImpl*>(Impl_.get())->before_show = [this] {
    if (Shown_) return;
    Shown_ = true;
    if (Position_ != poScreenCenter) return;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      MoveTo(area.x() + (area.width() - Width()) / 2, area.y() + (area.height() - Height()) / 2,
             Width(), Height());
    }
  };
}

TForm::~TForm() {
  if (auto* widget = static_cast<TFormWidget*>(Impl_->Widget())) widget->Detach();
  Impl_->destroying = true;
  DestroyComponents();
  if (Application) Application->FormDestroyed(this);
}

void TForm::SetHeight(int value) { TControl::SetHeight(value); }
void TForm::SetWidth(int value) { TControl::SetWidth(value); }
int TForm::ClientOrigin() const { return 0; }
int TForm::ClientWidth() const { return std::max(0, Width() - FrameWidth); }
int TForm::ClientHeight() const { return std::max(0, Height() - FrameHeight); }
void TForm::SetCaption(const std::string& value) { TControl::SetCaption(value); }

void TForm::SetBorderStyle(TBorderStyle value) {
  BorderStyle_ = value;
  static_cast<FormImpl*>(Impl_.get())->ApplyBorder(value);
}

void TForm::Show() {
  if (Visible()) {
    if (QWidget* widget = Impl_->Widget()) {
      widget->raise();
      widget->activateWindow();
    }
    return;
  }
  SetVisible(true);
}

void TForm::Close() {
  const TCloseAction action = QueryClose();
  if (action == caNone) return;
  if (action == caMinimize) {
    if (QWidget* widget = Impl_->Widget()) widget->showMinimized();
    return;
  }
  SetVisible(false);
  Closed();
}

TCloseAction TForm::QueryClose() {
  TCloseAction action = caHide;
  if (OnClose) OnClose(this, action);
  return action;
}

void TForm::Closed() {
  if (Application && Application->MainForm() == this) Application->Terminate();
}

void TForm::WidgetResized(int client_width, int client_height) {
  const int width = client_width + FrameWidth, height = client_height + FrameHeight;
  if (width == Width() && height == Height()) return;  // the model's own resize coming back
  Impl_->width = width;
  Impl_->height = height;
  Realign();
}

void TForm::WidgetMoved(int left, int top) {
  Impl_->left = left;
  Impl_->top = top;
}

bool TForm::WidgetCloseRequested() {
  const TCloseAction action = QueryClose();
  if (action == caNone) return false;
  if (action == caMinimize) {
    if (QWidget* widget = Impl_->Widget()) widget->showMinimized();
    return false;
  }
  Impl_->visible = false;  // Qt hides the window when this returns
  Closed();
  return true;
}

void TForm::DoCreate() {
  if (OnCreate) CallHandler([this] { OnCreate(this); });
}

void TForm::RegisterEvent(const std::string& handler_name, TNotifyEvent handler) {
  Events_.emplace_back(handler_name, std::move(handler));
}

void TForm::RegisterCloseEvent(const std::string& handler_name, TCloseEvent handler) {
  CloseEvents_.emplace_back(handler_name, std::move(handler));
}

namespace {

[[noreturn]] void DesignError(const std::string& row, const std::string& what) {
  throw std::logic_error("vcl: form description, component \"" + row + "\": " + what);
}

// An event property on a kind of component that has no such event is a mistake in the
// description, like a handler name that nobody registered.
void RequireNoEvent(const char* handler, const std::string& row, const char* property) {
  if (handler) DesignError(row, std::string("has no event ") + property);
}

}  // namespace

TNotifyEvent TForm::FindEvent(const char* name, const std::string& row, const char* property) {
  if (!name) return {};
  for (const auto& event : Events_)
    if (event.first == name) return event.second;
  DesignError(row, std::string(property) + " names handler \"" + name +
                       "\", which the form has not registered");
}

TCloseEvent TForm::FindCloseEvent(const char* name, const std::string& row) {
  if (!name) return {};
  for (const auto& event : CloseEvents_)
    if (event.first == name) return event.second;
  DesignError(row, std::string("OnClose names handler \"") + name +
                       "\", which the form has not registered");
}

void TForm::Build(const TFormDesign& design) {
  if (design.empty() || design[0].Kind != ckForm)
    throw std::logic_error("vcl: a form description starts with the form's own row");
  {
    AlignSuspension suspended;
    const TComponentDesign& form_row = design[0];
    SetName(form_row.Name);
    TControl::SetCaption(form_row.Caption);
    SetFont(form_row.Font);
    Position_ = form_row.Position;
    SetBorderStyle(form_row.BorderStyle);
    SetBounds(form_row.Left, form_row.Top, form_row.Width, form_row.Height);
    RequireNoEvent(form_row.OnClick, form_row.Name, "OnClick");
    RequireNoEvent(form_row.OnTimer, form_row.Name, "OnTimer");
    OnCreate = FindEvent(form_row.OnCreate, form_row.Name, "OnCreate");
    OnClose = FindCloseEvent(form_row.OnClose, form_row.Name);
    for (std::size_t i = 1; i < design.size(); ++i) MakeComponent(design[i]);
  }
  RealignTree();
  SetFocusChain();
}

namespace {

// What every row but the form's must hold: a kind of component other than the form, a
// name not taken yet, and only the events its kind has.
void CheckComponentRow(const TForm& form, const TComponentDesign& row) {
  const std::string name = row.Name;
  if (row.Kind == ckForm) DesignError(name, "only the first row describes the form");
  if (!name.empty() && form.FindComponent(name)) DesignError(name, "the name is taken");
  RequireNoEvent(row.OnCreate, name, "OnCreate");
  RequireNoEvent(row.OnClose, name, "OnClose");
  if (row.Kind != ckCheckBox) RequireNoEvent(row.OnClick, name, "OnClick");
  if (row.Kind != ckTimer) RequireNoEvent(row.OnTimer, name, "OnTimer");
}

// The window control a row names as its parent: the form when it names none or the
// form, otherwise one made by an earlier row.
TWinControl* DesignedParent(TForm& form, const TComponentDesign& row) {
  const std::string parent_name = row.Parent ? row.Parent : "";
  if (parent_name.empty() || SameName(parent_name, form.Name())) return &form;
  auto* parent = dynamic_cast<TWinControl*>(form.FindComponent(parent_name));
  if (!parent)
    DesignError(row.Name, "parent \"" + parent_name + "\" is no window control made before");
  return parent;
}

// A control of the row's kind, owned by the form, with the properties only its kind has.
TControl* NewControl(TForm& form, const TComponentDesign& row) {
  switch (row.Kind) {
    case ckPanel: {
      auto* panel = new TPanel(&form);
      panel->SetBevelOuter(row.BevelOuter);
      panel->SetBorderWidth(row.BorderWidth);
      return panel;
    }
    case ckLabel: return new TLabel(&form);
    case ckBevel: {
      auto* bevel = new TBevel(&form);
      bevel->SetShape(row.Shape, row.Style);
      return bevel;
    }
    case ckMaskEdit: {
      auto* edit = new TMaskEdit(&form);
      edit->SetEditMask(row.EditMask ? row.EditMask : "");
      edit->SetMaxLength(row.MaxLength);
      return edit;
    }
    case ckCheckBox: {
      auto* check_box = new TCheckBox(&form);
      check_box->SetAlignment(row.Alignment);
      return check_box;
    }
    case ckMemo: {
      auto* memo = new TMemo(&form);
      memo->SetReadOnly(row.ReadOnly);
      memo->SetScrollBars(row.ScrollBars);
      memo->SetWordWrap(row.WordWrap);
      return memo;
    }
    case ckStatusBar: {
      auto* status_bar = new TStatusBar(&form);
      status_bar->SetPanels(row.Panels);
      status_bar->SetSimplePanel(row.SimplePanel);
      status_bar->SetSizeGrip(row.SizeGrip);
      return status_bar;
    }
    default: DesignError(row.Name, "unknown kind of component");
  }
}

// The properties every control has: its place in the tree, font, caption, geometry,
// alignment and tab order. The caption comes before the geometry, so that a label keeps
// its designed width.
void PlaceControl(TControl* control, TWinControl* parent, const TComponentDesign& row) {
  control->SetName(row.Name);
  control->SetParent(parent);
  control->SetFont(row.Font);
  const std::string caption = row.Caption ? row.Caption : "";
  if (auto* edit = dynamic_cast<TMaskEdit*>(control)) {
    edit->SetText(caption);
  } else if (auto* memo = dynamic_cast<TMemo*>(control)) {
    if (!caption.empty()) memo->Lines().Add(caption);
  } else {
    control->TControl::SetCaption(caption);
  }
  control->SetBounds(row.Left, row.Top, row.Width, row.Height);
  control->SetAlign(row.Align);
  control->SetTabOrder(row.TabOrder);
}

}  // namespace

void TForm::MakeComponent(const TComponentDesign& row) {
  CheckComponentRow(*this, row);
  const std::string name = row.Name;
  if (row.Kind == ckTimer) {
    auto* timer = new TTimer(this);
    timer->SetName(name);
    timer->SetInterval(row.Interval);
    timer->SetEnabled(row.Enabled);
    timer->OnTimer = FindEvent(row.OnTimer, name, "OnTimer");
    return;
  }
  TWinControl* parent = DesignedParent(*this, row);
  TControl* control = NewControl(*this, row);
  PlaceControl(control, parent, row);
  // The designed state is set before the handler is connected: it raises no event.
  if (auto* check_box = dynamic_cast<TCheckBox*>(control)) {
    check_box->SetChecked(row.Checked);
    check_box->OnClick = FindEvent(row.OnClick, name, "OnClick");
  }
}

// Keyboard focus goes through the focusable controls depth-first over the parent tree,
// the children of each parent in their TabOrder (those without one last).
void TForm::SetFocusChain() {
  std::vector<QWidget*> chain;
  std::function<void(const TWinControl*)> walk = [&](const TWinControl* parent) {
    std::vector<TControl*> children = parent->Controls();
    std::stable_sort(children.begin(), children.end(), [](TControl* x, TControl* y) {
      auto key = [](TControl* c) { return c->TabOrder() < 0 ? INT_MAX : c->TabOrder(); };
      return key(x) < key(y);
    });
    for (TControl* c : children) {
      if (c->Impl_->Focusable() && c->Impl_->Widget()) chain.push_back(c->Impl_->Widget());
      if (auto* win = dynamic_cast<TWinControl*>(c)) walk(win);
    }
  };
  walk(this);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) QWidget::setTabOrder(chain[i], chain[i + 1]);
  if (!chain.empty()) chain.front()->setFocus(Qt::OtherFocusReason);
}

}  // namespace vcl
