// The controls a form is made of: panel, label, bevel, masked edit, check box, memo and
// status bar, and the timer. Each makes its Qt widget (or timer) and maps the designed
// toolkit's properties onto it; geometry, alignment, fonts and ownership are the base
// classes' business (vcl.cpp).
#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSizeGrip>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "vcl_impl.h"

namespace vcl {

namespace {

// A one-pixel frame: TopLeft on the top and left edges, BottomRight on the others.
void DrawFrame(QPainter& P, const QRect& R, const QColor& TopLeft, const QColor& BottomRight) {
  if (R.width() <= 0 || R.height() <= 0) return;
  P.setPen(TopLeft);
  P.drawLine(R.left(), R.top(), R.right(), R.top());
  P.drawLine(R.left(), R.top(), R.left(), R.bottom());
  P.setPen(BottomRight);
  P.drawLine(R.left(), R.bottom(), R.right(), R.bottom());
  P.drawLine(R.right(), R.top(), R.right(), R.bottom());
}

// ---- Panel -------------------------------------------------------------------------------

class PanelWidget : public QWidget {
 public:
  PanelWidget() { setAutoFillBackground(true); }
  TBevelCut Bevel = bvRaised;
  QString Caption;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter P(this);
    if (!Caption.isEmpty()) {
      P.setPen(palette().color(QPalette::WindowText));
      P.drawText(rect(), Qt::AlignCenter, Caption);  // children paint over it
    }
    const QColor Light = palette().color(QPalette::Light), Dark = palette().color(QPalette::Dark);
    if (Bevel == bvRaised) DrawFrame(P, rect(), Light, Dark);
    if (Bevel == bvLowered) DrawFrame(P, rect(), Dark, Light);
  }
};

class PanelImpl : public TWinControlImpl {
 public:
  PanelImpl() : TWinControlImpl(new PanelWidget) {}
  PanelWidget* Panel() const { return static_cast<PanelWidget*>(Widget()); }
  void ApplyCaption(const QString& Text) override {
    if (PanelWidget* P = Panel()) {
      P->Caption = Text;
      P->update();
    }
  }
};

// ---- Bevel -------------------------------------------------------------------------------

class BevelWidget : public QWidget {
 public:
  BevelWidget() { setAttribute(Qt::WA_TransparentForMouseEvents); }
  TBevelShape Shape = bsBox;
  TBevelStyle Style = bsLowered;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter P(this);
    QColor First = palette().color(QPalette::Dark), Second = palette().color(QPalette::Light);
    if (Style == bsRaised) std::swap(First, Second);
    const QRect R = rect();
    const int W = width(), H = height();
    switch (Shape) {
      case bsBox: DrawFrame(P, R, First, Second); break;
      case bsFrame:  // etched: two frames one pixel apart
        DrawFrame(P, R.adjusted(0, 0, -1, -1), First, First);
        DrawFrame(P, R.adjusted(1, 1, 0, 0), Second, Second);
        break;
      case bsTopLine: Line(P, 0, 0, W - 1, 0, First, Second, false); break;
      case bsBottomLine: Line(P, 0, H - 2, W - 1, H - 2, First, Second, false); break;
      case bsLeftLine: Line(P, 0, 0, 0, H - 1, First, Second, true); break;
      case bsRightLine: Line(P, W - 2, 0, W - 2, H - 1, First, Second, true); break;
    }
  }

 private:
  static void Line(QPainter& P, int X1, int Y1, int X2, int Y2, const QColor& First,
                   const QColor& Second, bool Vertical) {
    P.setPen(First);
    P.drawLine(X1, Y1, X2, Y2);
    P.setPen(Second);
    if (Vertical) {
      P.drawLine(X1 + 1, Y1, X2 + 1, Y2);
    } else {
      P.drawLine(X1, Y1 + 1, X2, Y2 + 1);
    }
  }
};

// ---- Label -------------------------------------------------------------------------------

// A label that tells its control when its font changes, since its text width does too.
class FitLabel : public QLabel {
 public:
  std::function<void()> FontChanged;

 protected:
  void changeEvent(QEvent* Event) override {
    QLabel::changeEvent(Event);
    if (Event->type() == QEvent::FontChange && FontChanged) FontChanged();
  }
};

class LabelImpl : public TWinControlImpl {
 public:
  LabelImpl() : TWinControlImpl(new FitLabel) {
    static_cast<FitLabel*>(Widget())->FontChanged = [this] { ApplyGeometry(); };
    QLabel* L = Label();
    L->setTextFormat(Qt::PlainText);
    L->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    L->setAutoFillBackground(false);  // transparent: the parent shows through
  }
  QLabel* Label() const { return static_cast<QLabel*>(Widget()); }
  void ApplyCaption(const QString& Text) override {
    if (QLabel* L = Label()) L->setText(Text);
    ApplyGeometry();
  }
  // The designed width was measured with the designer's font; where this machine's
  // substitute font runs wider, the label's widget grows so that its text is never cut.
  // The control keeps its width.
  void ApplyGeometry() override {
    QLabel* L = Label();
    if (!L) return;
    const int TextWidth = L->fontMetrics().horizontalAdvance(L->text());
    L->setGeometry(left, top, std::max({0, width, TextWidth}), std::max(0, height));
  }
};

// ---- Mask edit ---------------------------------------------------------------------------

// Qt's own mask characters; a literal that is one of them is escaped.
bool IsQtMaskChar(char C) {
  return std::string("AaNnXx90DdHhBb#><!\\;[]{}").find(C) != std::string::npos;
}

// Qt takes the blank character, typed, as "leave this position empty"; the designed
// toolkit takes only what the position's mask allows.
class MaskLineEdit : public QLineEdit {
 public:
  QChar Blank = '_';
  std::string Kinds;  // per position: Qt's mask character, or 0 for a literal

 protected:
  void keyPressEvent(QKeyEvent* Event) override {
    if (!Kinds.empty() && Event->text() == QString(Blank) && !hasSelectedText()) {
      const int Pos = cursorPosition();
      const char Kind = Pos < static_cast<int>(Kinds.size()) ? Kinds[Pos] : 0;
      if (Kind != 'X' && Kind != 'x') {
        Event->accept();
        return;
      }
    }
    QLineEdit::keyPressEvent(Event);
  }
};

class MaskEditImpl : public TWinControlImpl {
 public:
  MaskEditImpl() : TWinControlImpl(new MaskLineEdit) { ApplyMaxLength(); }
  MaskLineEdit* Edit() const { return static_cast<MaskLineEdit*>(Widget()); }
  bool Focusable() const override { return true; }

  // Turns "positions;keep-literals;blank" into Qt's "positions;blank" and remembers
  // which positions are literals, for Text() without literals.
  void SetMask(const std::string& Mask) {
    std::vector<std::string> Fields(1);
    for (std::size_t i = 0; i < Mask.size(); ++i) {
      if (Mask[i] == '\\' && i + 1 < Mask.size()) {
        Fields.back() += Mask.substr(i, 2);
        ++i;
      } else if (Mask[i] == ';') {
        Fields.emplace_back();
      } else {
        Fields.back() += Mask[i];
      }
    }
    KeepLiterals = Fields.size() < 2 || Fields[1] != "0";
    Blank = Fields.size() >= 3 && !Fields[2].empty() ? Fields[2][0] : '_';
    Literal.clear();
    std::string Kinds;
    std::string Qt;
    const std::string& Positions = Fields[0];
    for (std::size_t i = 0; i < Positions.size(); ++i) {
      const char C = Positions[i];
      char Mapped = 0;
      switch (C) {
        case '0': Mapped = '9'; break;  // required digit
        case '9': Mapped = '0'; break;  // optional digit
        case '#': Mapped = '#'; break;  // optional digit or sign
        case 'L': Mapped = 'A'; break;  // required letter
        case 'l': Mapped = 'a'; break;
        case 'A': Mapped = 'N'; break;  // required letter or digit
        case 'a': Mapped = 'n'; break;
        case 'C': Mapped = 'X'; break;  // required character
        case 'c': Mapped = 'x'; break;
        case '>':
        case '<': Qt += C; continue;  // case conversion, no position
        case '!': continue;           // blanks first: Qt has no such thing
        default: break;
      }
      if (Mapped) {
        Qt += Mapped;
        Kinds += Mapped;
        Literal.push_back(false);
        continue;
      }
      char Lit = C;
      if (C == '\\' && i + 1 < Positions.size()) Lit = Positions[++i];
      if (C == '_') Lit = ' ';
      if (IsQtMaskChar(Lit)) Qt += '\\';
      Qt += Lit;
      Kinds += '\0';
      Literal.push_back(true);
    }
    MaskLineEdit* E = Edit();
    if (!E) return;
    E->Blank = QChar(Blank);
    E->Kinds = Literal.empty() ? std::string() : Kinds;
    if (Literal.empty()) {
      E->setInputMask(QString());
      ApplyMaxLength();
    } else {
      E->setInputMask(QString::fromStdString(Qt) + ';' + QChar(Blank));
    }
  }

  std::string Text() const {
    QLineEdit* E = Edit();
    if (!E) return {};
    if (Literal.empty()) return FromQt(E->text());
    // Qt shows the blank in every empty position; the displayed text is what the
    // designed toolkit's Text holds, padded to the mask in case Qt shortened it.
    QString Shown = E->displayText();
    while (Shown.size() < static_cast<qsizetype>(Literal.size())) Shown += QChar(Blank);
    QString Result;
    for (std::size_t i = 0; i < Literal.size(); ++i)
      if (KeepLiterals || !Literal[i]) Result += Shown[static_cast<qsizetype>(i)];
    return FromQt(Result);
  }

  void ApplyMaxLength() {
    if (QLineEdit* E = Edit()) {
      if (!Literal.empty()) return;  // a mask sets the length itself
      E->setMaxLength(MaxLength > 0 ? MaxLength : 32767);  // Qt's largest
    }
  }

  int MaxLength = 0;
  bool KeepLiterals = true;
  char Blank = '_';
  std::vector<bool> Literal;  // per position: literal character, not to be typed
};

// ---- Check box ---------------------------------------------------------------------------

class CheckBoxImpl : public TWinControlImpl {
 public:
  CheckBoxImpl() : TWinControlImpl(new QCheckBox) {}
  QCheckBox* Box() const { return static_cast<QCheckBox*>(Widget()); }
  bool Focusable() const override { return true; }
  void ApplyCaption(const QString& Text) override {
    if (QCheckBox* B = Box()) B->setText(Text);
  }
  QMetaObject::Connection Toggled;
};

// ---- Memo --------------------------------------------------------------------------------

class MemoImpl : public TWinControlImpl {
 public:
  // Tab moves on to the next control, as in the designed toolkit's memo without WantTabs.
  MemoImpl() : TWinControlImpl(new QPlainTextEdit) { Edit()->setTabChangesFocus(true); }
  QPlainTextEdit* Edit() const { return static_cast<QPlainTextEdit*>(Widget()); }
  bool Focusable() const override { return true; }
};

// The memo's lines are the blocks of its document. Each line goes in as one edit of the
// document: a cursor that inserts outside an edit works out where its x position lies,
// and that makes the document keep the line's text attributes (some 2 KiB a line) until
// the line is laid out again, which may be never. The oldest lines go in an edit of their
// own: one edit at both ends of the document would have the view lay out every line.
class MemoLines : public TStrings {
 public:
  explicit MemoLines(QPlainTextEdit* Edit) : Edit_(Edit) {}

  void Add(const std::string& S) override {
    if (!Edit_) return;
    QTextDocument* Doc = Edit_->document();
    QTextCursor Cursor(Doc);
    Cursor.beginEditBlock();
    Cursor.movePosition(QTextCursor::End);
    if (Count() > 0) Cursor.insertBlock();  // an empty memo's first line has no line before it
    Cursor.insertText(ToQt(S));
    HasLines_ = true;
    Cursor.endEditBlock();
    Trim();
    QScrollBar* Bar = Edit_->verticalScrollBar();
    Bar->setValue(Bar->maximum());  // the view follows the last line
  }

  int Count() const override {
    if (!Edit_) return 0;
    QTextDocument* Doc = Edit_->document();
    // An empty document still has one (empty) block: it is a line once it was added.
    if (!HasLines_ && Doc->isEmpty()) return 0;
    return Doc->blockCount();
  }

  std::string operator[](int Index) const override {
    if (Index < 0 || Index >= Count()) throw std::out_of_range("vcl: memo line index");
    return FromQt(Edit_->document()->findBlockByNumber(Index).text());
  }

  // A block's length counts its line's end, and the document's characters count one
  // line end more than it has: both measures leave line ends out.
  std::size_t Bytes() const {
    if (!Edit_) return 0;
    const QTextDocument* Doc = Edit_->document();
    const auto Lines = static_cast<std::size_t>(Count());
    const auto Characters = static_cast<std::size_t>(Doc->characterCount() - Doc->blockCount());
    return Lines * TMemo::LineBytes + Characters * TMemo::CharBytes;
  }

  // Removes the oldest lines until the rest is within both bounds; the newest stays.
  void Trim() {
    if (!Edit_) return;
    const int Lines = Count();
    std::size_t Left = Bytes();
    int Going = 0;
    for (QTextBlock Block = Edit_->document()->begin();
         Lines - Going > 1 && (Lines - Going > MaxLines || Left > MaxBytes);
         Block = Block.next()) {
      Left -= TMemo::LineBytes + static_cast<std::size_t>(Block.length() - 1) * TMemo::CharBytes;
      ++Going;
    }
    if (Going == 0) return;
    QTextCursor Cursor(Edit_->document());
    Cursor.beginEditBlock();
    Cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, Going);
    Cursor.removeSelectedText();
    Cursor.endEditBlock();
  }

  int MaxLines = TMemo::DefaultMaxLines;
  std::size_t MaxBytes = TMemo::DefaultMaxBytes;

 private:
  QPointer<QPlainTextEdit> Edit_;
  bool HasLines_ = false;
};

// ---- Status bar --------------------------------------------------------------------------

class StatusPanel : public TStatusPanel {
 public:
  StatusPanel(const std::string& Text, int Width, QLabel* Label)
      : Text_(Text), Width_(Width), Label_(Label) {
    Label_->setText(ToQt(Text_));
  }
  std::string Text() const override { return Text_; }
  void SetText(const std::string& Value) override {
    Text_ = Value;
    if (Label_) Label_->setText(ToQt(Value));
  }
  int Width() const override { return Width_; }

 private:
  std::string Text_;  // read back as set, whatever the label makes of it
  int Width_;
  QPointer<QLabel> Label_;
};

class StatusBarImpl : public TWinControlImpl {
 public:
  StatusBarImpl() : TWinControlImpl(new QWidget), Grip(new QSizeGrip(Widget())) {}

  // Panels from the left, each as wide as designed, the last one to the right end; the
  // size grip, if any, sits over the bottom right corner.
  void Layout() override {
    int X = 0;
    for (std::size_t i = 0; i < Labels.size(); ++i) {
      const bool Last = i + 1 == Labels.size();
      const int W = Last ? std::max(0, width - X) : Widths[i];
      Labels[i]->setGeometry(X, 0, W, std::max(0, height));
      Labels[i]->setVisible(!SimplePanel);
      X += W;
    }
    if (Grip) {
      const QSize S = Grip->sizeHint();
      Grip->setGeometry(width - S.width(), height - S.height(), S.width(), S.height());
      Grip->setVisible(SizeGrip);
      Grip->raise();
    }
  }

  std::vector<QLabel*> Labels;  // children of the bar's widget
  std::vector<int> Widths;
  QPointer<QSizeGrip> Grip;
  bool SizeGrip = true;
  bool SimplePanel = false;
};

}  // namespace

TPanel::TPanel(TComponent* Owner) : TWinControl(Owner, new PanelImpl) {}

void TPanel::SetBevelOuter(TBevelCut Value) {
  BevelOuter_ = Value;
  if (auto* P = static_cast<PanelImpl*>(Impl_.get())->Panel()) {
    P->Bevel = Value;
    P->update();
  }
  Realign();
}

void TPanel::SetBorderWidth(int Value) {
  BorderWidth_ = std::max(0, Value);
  Realign();
}

int TPanel::ClientOrigin() const { return (BevelOuter_ != bvNone ? 1 : 0) + BorderWidth_; }

TLabel::TLabel(TComponent* Owner) : TControl(Owner, new LabelImpl) {}

void TLabel::SetCaption(const std::string& Value) {
  TControl::SetCaption(Value);
  // As an auto-sizing label does: as wide as its text.
  if (QWidget* W = Impl_->Widget())
    SetWidth(W->fontMetrics().horizontalAdvance(ToQt(Value)));
}

TBevel::TBevel(TComponent* Owner) : TControl(Owner, new TWinControlImpl(new BevelWidget)) {}

void TBevel::SetShape(TBevelShape Shape, TBevelStyle Style) {
  if (auto* B = static_cast<BevelWidget*>(Impl_->Widget())) {
    B->Shape = Shape;
    B->Style = Style;
    B->update();
  }
}

TMaskEdit::TMaskEdit(TComponent* Owner) : TWinControl(Owner, new MaskEditImpl) {}

void TMaskEdit::SetEditMask(const std::string& Mask) {
  EditMask_ = Mask;
  static_cast<MaskEditImpl*>(Impl_.get())->SetMask(Mask);
}

int TMaskEdit::MaxLength() const { return static_cast<MaskEditImpl*>(Impl_.get())->MaxLength; }

void TMaskEdit::SetMaxLength(int Value) {
  auto* I = static_cast<MaskEditImpl*>(Impl_.get());
  I->MaxLength = std::max(0, Value);
  I->ApplyMaxLength();
}

std::string TMaskEdit::Text() const { return static_cast<MaskEditImpl*>(Impl_.get())->Text(); }

void TMaskEdit::SetText(const std::string& Value) {
  if (QLineEdit* E = static_cast<MaskEditImpl*>(Impl_.get())->Edit()) E->setText(ToQt(Value));
}

TCheckBox::TCheckBox(TComponent* Owner) : TWinControl(Owner, new CheckBoxImpl) {
  auto* I = static_cast<CheckBoxImpl*>(Impl_.get());
  // toggled: every change of state, by the user or the program, and no other time.
  I->Toggled = QObject::connect(I->Box(), &QCheckBox::toggled, I->Box(), [this](bool) {
    if (OnClick) CallHandler([this] { OnClick(this); });
  });
}

TCheckBox::~TCheckBox() { QObject::disconnect(static_cast<CheckBoxImpl*>(Impl_.get())->Toggled); }

bool TCheckBox::Checked() const {
  QCheckBox* B = static_cast<CheckBoxImpl*>(Impl_.get())->Box();
  return B && B->isChecked();
}

void TCheckBox::SetChecked(bool Value) {
  if (QCheckBox* B = static_cast<CheckBoxImpl*>(Impl_.get())->Box()) B->setChecked(Value);
}

void TCheckBox::SetAlignment(TLeftRight Value) {
  // Right to left puts the caption on the left of the box.
  if (QCheckBox* B = static_cast<CheckBoxImpl*>(Impl_.get())->Box())
    B->setLayoutDirection(Value == taLeftJustify ? Qt::RightToLeft : Qt::LeftToRight);
}

void TCheckBox::SetCaption(const std::string& Value) { TControl::SetCaption(Value); }

TMemo::TMemo(TComponent* Owner) : TWinControl(Owner, new MemoImpl) {
  Lines_ = std::make_unique<MemoLines>(static_cast<MemoImpl*>(Impl_.get())->Edit());
}

TMemo::~TMemo() = default;

TStrings& TMemo::Lines() { return *Lines_; }

int TMemo::MaxLines() const { return static_cast<const MemoLines&>(*Lines_).MaxLines; }

void TMemo::SetMaxLines(int Value) {
  auto& L = static_cast<MemoLines&>(*Lines_);
  L.MaxLines = std::max(1, Value);
  L.Trim();
}

std::size_t TMemo::MaxBytes() const { return static_cast<const MemoLines&>(*Lines_).MaxBytes; }

void TMemo::SetMaxBytes(std::size_t Value) {
  auto& L = static_cast<MemoLines&>(*Lines_);
  L.MaxBytes = Value;
  L.Trim();
}

std::size_t TMemo::Bytes() const { return static_cast<const MemoLines&>(*Lines_).Bytes(); }

int TMemo::LinesInView() const {
  const QPlainTextEdit* E = static_cast<MemoImpl*>(Impl_.get())->Edit();
  const int Spacing = E ? std::max(1, E->fontMetrics().lineSpacing()) : 1;
  return std::max(1, (std::max(0, Height()) + Spacing - 1) / Spacing);
}

void TMemo::SetReadOnly(bool Value) {
  if (QPlainTextEdit* E = static_cast<MemoImpl*>(Impl_.get())->Edit()) {
    E->setReadOnly(Value);
    // A log that only grows keeps no undo history.
    E->document()->setUndoRedoEnabled(!Value);
  }
}

void TMemo::SetScrollBars(TScrollStyle Value) {
  QPlainTextEdit* E = static_cast<MemoImpl*>(Impl_.get())->Edit();
  if (!E) return;
  const bool H = Value == ssHorizontal || Value == ssBoth;
  const bool V = Value == ssVertical || Value == ssBoth;
  E->setHorizontalScrollBarPolicy(H ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  E->setVerticalScrollBarPolicy(V ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void TMemo::SetWordWrap(bool Value) {
  if (QPlainTextEdit* E = static_cast<MemoImpl*>(Impl_.get())->Edit())
    E->setLineWrapMode(Value ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

TStatusBar::TStatusBar(TComponent* Owner) : TWinControl(Owner, new StatusBarImpl) {
  if (QWidget* W = Impl_->Widget()) W->setAutoFillBackground(true);
}

TStatusBar::~TStatusBar() = default;

void TStatusBar::SetPanels(const std::vector<TStatusPanelDesign>& Panels) {
  auto* I = static_cast<StatusBarImpl*>(Impl_.get());
  for (QLabel* L : I->Labels) delete L;
  I->Labels.clear();
  I->Widths.clear();
  Panels_.clear();
  QWidget* Bar = I->Widget();
  for (const TStatusPanelDesign& D : Panels) {
    auto* L = new QLabel(Bar);
    L->setTextFormat(Qt::PlainText);
    L->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    L->setIndent(2);
    I->Labels.push_back(L);
    I->Widths.push_back(std::max(0, D.Width));
    Panels_.push_back(std::make_unique<StatusPanel>(D.Text ? D.Text : "", D.Width, L));
  }
  I->Layout();
}

int TStatusBar::PanelCount() const { return static_cast<int>(Panels_.size()); }

TStatusPanel& TStatusBar::Panel(int Index) {
  if (Index < 0 || Index >= PanelCount()) throw std::out_of_range("vcl: status panel index");
  return *Panels_[static_cast<std::size_t>(Index)];
}

void TStatusBar::SetSizeGrip(bool Value) {
  auto* I = static_cast<StatusBarImpl*>(Impl_.get());
  I->SizeGrip = Value;
  I->Layout();
}

void TStatusBar::SetSimplePanel(bool Value) {
  auto* I = static_cast<StatusBarImpl*>(Impl_.get());
  I->SimplePanel = Value;
  I->Layout();
}

// ---- TTimer ------------------------------------------------------------------------------

struct TTimer::Impl {
  QTimer Timer;
  int Interval = 1000;
  bool Enabled = true;
  void Update() {
    if (Enabled && Interval > 0) {
      Timer.start(Interval);  // also restarts the count when the interval changes
    } else {
      Timer.stop();
    }
  }
};

TTimer::TTimer(TComponent* Owner) : TComponent(Owner), Impl_(std::make_unique<Impl>()) {
  QObject::connect(&Impl_->Timer, &QTimer::timeout, &Impl_->Timer, [this] {
    if (OnTimer) CallHandler([this] { OnTimer(this); });
  });
  Impl_->Update();
}

TTimer::~TTimer() { Impl_.reset(); }

int TTimer::Interval() const { return Impl_->Interval; }

void TTimer::SetInterval(int Milliseconds) {
  Impl_->Interval = std::max(0, Milliseconds);
  Impl_->Update();
}

bool TTimer::Enabled() const { return Impl_->Enabled; }

void TTimer::SetEnabled(bool Value) {
  Impl_->Enabled = Value;
  Impl_->Update();
}

}  // namespace vcl
