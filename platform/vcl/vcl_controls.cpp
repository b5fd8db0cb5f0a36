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

// A one-pixel frame: top_left on the top and left edges, bottom_right on the others.
void DrawFrame(QPainter& painter, const QRect& rect, const QColor& top_left,
               const QColor& bottom_right) {
  if (rect.width() <= 0 || rect.height() <= 0) return;
  painter.setPen(top_left);
  painter.drawLine(rect.left(), rect.top(), rect.right(), rect.top());
  painter.drawLine(rect.left(), rect.top(), rect.left(), rect.bottom());
  painter.setPen(bottom_right);
  painter.drawLine(rect.left(), rect.bottom(), rect.right(), rect.bottom());
  painter.drawLine(rect.right(), rect.top(), rect.right(), rect.bottom());
}

// ---- Panel -------------------------------------------------------------------------------

class PanelWidget : public QWidget {
 public:
  PanelWidget() { setAutoFillBackground(true); }
  TBevelCut bevel = bvRaised;
  QString caption;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (!caption.isEmpty()) {
      painter.setPen(palette().color(QPalette::WindowText));
      painter.drawText(rect(), Qt::AlignCenter, caption);  // children paint over it
    }
    const QColor light = palette().color(QPalette::Light), dark = palette().color(QPalette::Dark);
    if (bevel == bvRaised) DrawFrame(painter, rect(), light, dark);
    if (bevel == bvLowered) DrawFrame(painter, rect(), dark, light);
  }
};

class PanelImpl : public TWinControlImpl {
 public:
  PanelImpl() : TWinControlImpl(new PanelWidget) {}
  PanelWidget* Panel() const { return static_cast<PanelWidget*>(Widget()); }
  void ApplyCaption(const QString& text) override {
    if (PanelWidget* panel = Panel()) {
      panel->caption = text;
      panel->update();
    }
  }
};

// ---- Bevel -------------------------------------------------------------------------------

class BevelWidget : public QWidget {
 public:
  BevelWidget() { setAttribute(Qt::WA_TransparentForMouseEvents); }
  TBevelShape shape = bsBox;
  TBevelStyle bevel_style = bsLowered;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QColor first = palette().color(QPalette::Dark), second = palette().color(QPalette::Light);
    if (bevel_style == bsRaised) std::swap(first, second);
    const QRect area = rect();
    const int w = width(), h = height();
    switch (shape) {
      case bsBox: DrawFrame(painter, area, first, second); break;
      case bsFrame:  // etched: two frames one pixel apart
        DrawFrame(painter, area.adjusted(0, 0, -1, -1), first, first);
        DrawFrame(painter, area.adjusted(1, 1, 0, 0), second, second);
        break;
      case bsTopLine: Line(painter, 0, 0, w - 1, 0, first, second, false); break;
      case bsBottomLine: Line(painter, 0, h - 2, w - 1, h - 2, first, second, false); break;
      case bsLeftLine: Line(painter, 0, 0, 0, h - 1, first, second, true); break;
      case bsRightLine: Line(painter, w - 2, 0, w - 2, h - 1, first, second, true); break;
    }
  }

 private:
  static void Line(QPainter& painter, int x1, int y1, int x2, int y2, const QColor& first,
                   const QColor& second, bool vertical) {
    painter.setPen(first);
    painter.drawLine(x1, y1, x2, y2);
    painter.setPen(second);
    if (vertical) {
      painter.drawLine(x1 + 1, y1, x2 + 1, y2);
    } else {
      painter.drawLine(x1, y1 + 1, x2, y2 + 1);
    }
  }
};

// ---- Label -------------------------------------------------------------------------------

// A label that tells its control when its font changes, since its text width does too.
class FitLabel : public QLabel {
 public:
  std::function<void()> font_changed;

 protected:
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange && font_changed) font_changed();
  }
};

class LabelImpl : public TWinControlImpl {
 public:
  LabelImpl() : TWinControlImpl(new FitLabel) {
    static_cast<FitLabel*>(Widget())->font_changed = [this] { ApplyGeometry(); };
    QLabel* label = Label();
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setAutoFillBackground(false);  // transparent: the parent shows through
  }
  QLabel* Label() const { return static_cast<QLabel*>(Widget()); }
  void ApplyCaption(const QString& text) override {
    if (QLabel* label = Label()) label->setText(text);
    ApplyGeometry();
  }
  // The designed width was measured with the designer's font; where this machine's
  // substitute font runs wider, the label's widget grows so that its text is never cut.
  // The control keeps its width.
  void ApplyGeometry() override {
    QLabel* label = Label();
    if (!label) return;
    const int text_width = label->fontMetrics().horizontalAdvance(label->text());
    label->setGeometry(left, top, std::max({0, width, text_width}), std::max(0, height));
  }
};

// ---- Mask edit ---------------------------------------------------------------------------

// Qt's own mask characters; a literal that is one of them is escaped.
bool IsQtMaskChar(char c) {
  return std::string("AaNnXx90DdHhBb#><!\\;[]{}").find(c) != std::string::npos;
}

// Qt takes the blank character, typed, as "leave this position empty"; the designed
// toolkit takes only what the position's mask allows.
class MaskLineEdit : public QLineEdit {
 public:
  QChar blank = '_';
  std::string kinds;  // per position: Qt's mask character, or 0 for a literal

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (!kinds.empty() && event->text() == QString(blank) && !hasSelectedText()) {
      const int pos = cursorPosition();
      const char kind = pos < static_cast<int>(kinds.size()) ? kinds[pos] : '\0';
      if (kind != 'X' && kind != 'x') {
        event->accept();
        return;
      }
    }
    QLineEdit::keyPressEvent(event);
  }
};

class MaskEditImpl : public TWinControlImpl {
 public:
  MaskEditImpl() : TWinControlImpl(new MaskLineEdit) { ApplyMaxLength(); }
  MaskLineEdit* Edit() const { return static_cast<MaskLineEdit*>(Widget()); }
  bool Focusable() const override { return true; }

  // Turns "positions;keep-literals;blank" into Qt's "positions;blank" and remembers
  // which positions are literals, for Text() without literals.
  void SetMask(const std::string& mask) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (mask[i] == '\\' && i + 1 < mask.size()) {
        fields.back() += mask.substr(i, 2);
        ++i;
      } else if (mask[i] == ';') {
        fields.emplace_back();
      } else {
        fields.back() += mask[i];
      }
    }
    keep_literals = fields.size() < 2 || fields[1] != "0";
    blank = fields.size() >= 3 && !fields[2].empty() ? fields[2][0] : '_';
    literal.clear();
    std::string kinds;
    std::string qt;
    const std::string& positions = fields[0];
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const char c = positions[i];
      char mapped = 0;
      switch (c) {
        case '0': mapped = '9'; break;  // required digit
        case '9': mapped = '0'; break;  // optional digit
        case '#': mapped = '#'; break;  // optional digit or sign
        case 'L': mapped = 'A'; break;  // required letter
        case 'l': mapped = 'a'; break;
        case 'A': mapped = 'N'; break;  // required letter or digit
        case 'a': mapped = 'n'; break;
        case 'C': mapped = 'X'; break;  // required character
        case 'c': mapped = 'x'; break;
        case '>':
        case '<': qt += c; continue;  // case conversion, no position
        case '!': continue;           // blanks first: Qt has no such thing
        default: break;
      }
      if (mapped) {
        qt += mapped;
        kinds += mapped;
        literal.push_back(false);
        continue;
      }
      char lit = c;
      if (c == '\\' && i + 1 < positions.size()) lit = positions[++i];
      if (c == '_') lit = ' ';
      if (IsQtMaskChar(lit)) qt += '\\';
      qt += lit;
      kinds += '\0';
      literal.push_back(true);
    }
    MaskLineEdit* edit = Edit();
    if (!edit) return;
    edit->blank = QChar(blank);
    edit->kinds = literal.empty() ? std::string() : kinds;
    if (literal.empty()) {
      edit->setInputMask(QString());
      ApplyMaxLength();
    } else {
      edit->setInputMask(QString::fromStdString(qt) + ';' + QChar(blank));
    }
  }

  std::string Text() const {
    QLineEdit* edit = Edit();
    if (!edit) return {};
    if (literal.empty()) return FromQt(edit->text());
    // Qt shows the blank in every empty position; the displayed text is what the
    // designed toolkit's Text holds, padded to the mask in case Qt shortened it.
    QString shown = edit->displayText();
    while (shown.size() < static_cast<qsizetype>(literal.size())) shown += QChar(blank);
    QString result;
    for (std::size_t i = 0; i < literal.size(); ++i)
      if (keep_literals || !literal[i]) result += shown[static_cast<qsizetype>(i)];
    return FromQt(result);
  }

  void ApplyMaxLength() {
    if (QLineEdit* edit = Edit()) {
      if (!literal.empty()) return;                             // a mask sets the length itself
      edit->setMaxLength(max_length > 0 ? max_length : 32767);  // Qt's largest
    }
  }

  int max_length = 0;
  bool keep_literals = true;
  char blank = '_';
  std::vector<bool> literal;  // per position: literal character, not to be typed
};

// ---- Check box ---------------------------------------------------------------------------

class CheckBoxImpl : public TWinControlImpl {
 public:
  CheckBoxImpl() : TWinControlImpl(new QCheckBox) {}
  QCheckBox* Box() const { return static_cast<QCheckBox*>(Widget()); }
  bool Focusable() const override { return true; }
  void ApplyCaption(const QString& text) override {
    if (QCheckBox* box = Box()) box->setText(text);
  }
  QMetaObject::Connection toggled;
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
  explicit MemoLines(QPlainTextEdit* edit) : edit_(edit) {}

  void Add(const std::string& line) override {
    if (!edit_) return;
    QTextDocument* doc = edit_->document();
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (Count() > 0) cursor.insertBlock();  // an empty memo's first line has no line before it
    cursor.insertText(ToQt(line));
    has_lines_ = true;
    cursor.endEditBlock();
    Trim();
    QScrollBar* bar = edit_->verticalScrollBar();
    bar->setValue(bar->maximum());  // the view follows the last line
  }

  int Count() const override {
    if (!edit_) return 0;
    QTextDocument* doc = edit_->document();
    // An empty document still has one (empty) block: it is a line once it was added.
    if (!has_lines_ && doc->isEmpty()) return 0;
    return doc->blockCount();
  }

  std::string operator[](int index) const override {
    if (index < 0 || index >= Count()) throw std::out_of_range("vcl: memo line index");
    return FromQt(edit_->document()->findBlockByNumber(index).text());
  }

  // A block's length counts its line's end, and the document's characters count one
  // line end more than it has: both measures leave line ends out.
  std::size_t Bytes() const {
    if (!edit_) return 0;
    const QTextDocument* doc = edit_->document();
    const auto lines = static_cast<std::size_t>(Count());
    const auto characters = static_cast<std::size_t>(doc->characterCount() - doc->blockCount());
    return lines * TMemo::LineBytes + characters * TMemo::CharBytes;
  }

  // Removes the oldest lines until the rest is within both bounds; the newest stays.
  void Trim() {
    if (!edit_) return;
    const int lines = Count();
    std::size_t left = Bytes();
    int going = 0;
    for (QTextBlock block = edit_->document()->begin();
         lines - going > 1 && (lines - going > max_lines || left > max_bytes);
         block = block.next()) {
      left -= TMemo::LineBytes + static_cast<std::size_t>(block.length() - 1) * TMemo::CharBytes;
      ++going;
    }
    if (going == 0) return;
    QTextCursor cursor(edit_->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, going);
    cursor.removeSelectedText();
    cursor.endEditBlock();
  }

  int max_lines = TMemo::DefaultMaxLines;
  std::size_t max_bytes = TMemo::DefaultMaxBytes;

 private:
  QPointer<QPlainTextEdit> edit_;
  bool has_lines_ = false;
};

// ---- Status bar --------------------------------------------------------------------------

class StatusPanel : public TStatusPanel {
 public:
  StatusPanel(const std::string& text, int width, QLabel* label)
      : text_(text), width_(width), label_(label) {
    label_->setText(ToQt(text_));
  }
  std::string Text() const override { return text_; }
  void SetText(const std::string& value) override {
    text_ = value;
    if (label_) label_->setText(ToQt(value));
  }
  int Width() const override { return width_; }

 private:
  std::string text_;  // read back as set, whatever the label makes of it
  int width_;
  QPointer<QLabel> label_;
};

class StatusBarImpl : public TWinControlImpl {
 public:
  StatusBarImpl() : TWinControlImpl(new QWidget), grip(new QSizeGrip(Widget())) {}

  // Panels from the left, each as wide as designed, the last one to the right end; the
  // size grip, if any, sits over the bottom right corner.
  void Layout() override {
    int x = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const bool last = i + 1 == labels.size();
      const int w = last ? std::max(0, width - x) : widths[i];
      labels[i]->setGeometry(x, 0, w, std::max(0, height));
      labels[i]->setVisible(!simple_panel);
      x += w;
    }
    if (grip) {
      const QSize size = grip->sizeHint();
      grip->setGeometry(width - size.width(), height - size.height(), size.width(), size.height());
      grip->setVisible(size_grip);
      grip->raise();
    }
  }

  std::vector<QLabel*> labels;  // children of the bar's widget
  std::vector<int> widths;
  QPointer<QSizeGrip> grip;
  bool size_grip = true;
  bool simple_panel = false;
};

}  // namespace

TPanel::TPanel(TComponent* owner) : TWinControl(owner, new PanelImpl) {}

void TPanel::SetBevelOuter(TBevelCut value) {
  BevelOuter_ = value;
  if (auto* panel = static_cast<PanelImpl*>(Impl_.get())->Panel()) {
    panel->bevel = value;
    panel->update();
  }
  Realign();
}

void TPanel::SetBorderWidth(int value) {
  BorderWidth_ = std::max(0, value);
  Realign();
}

int TPanel::ClientOrigin() const { return (BevelOuter_ != bvNone ? 1 : 0) + BorderWidth_; }

TLabel::TLabel(TComponent* owner) : TControl(owner, new LabelImpl) {}

void TLabel::SetCaption(const std::string& value) {
  TControl::SetCaption(value);
  // As an auto-sizing label does: as wide as its text.
  if (QWidget* widget = Impl_->Widget())
    SetWidth(widget->fontMetrics().horizontalAdvance(ToQt(value)));
}

TBevel::TBevel(TComponent* owner) : TControl(owner, new TWinControlImpl(new BevelWidget)) {}

void TBevel::SetShape(TBevelShape shape, TBevelStyle style) {
  if (auto* bevel = static_cast<BevelWidget*>(Impl_->Widget())) {
    bevel->shape = shape;
    bevel->bevel_style = style;
    bevel->update();
  }
}

TMaskEdit::TMaskEdit(TComponent* owner) : TWinControl(owner, new MaskEditImpl) {}

void TMaskEdit::SetEditMask(const std::string& mask) {
  EditMask_ = mask;
  static_cast<MaskEditImpl*>(Impl_.get())->SetMask(mask);
}

int TMaskEdit::MaxLength() const { return static_cast<MaskEditImpl*>(Impl_.get())->max_length; }

void TMaskEdit::SetMaxLength(int value) {
  auto* impl = static_cast<MaskEditImpl*>(Impl_.get());
  impl->max_length = std::max(0, value);
  impl->ApplyMaxLength();
}

std::string TMaskEdit::Text() const { return static_cast<MaskEditImpl*>(Impl_.get())->Text(); }

void TMaskEdit::SetText(const std::string& value) {
  if (QLineEdit* edit = static_cast<MaskEditImpl*>(Impl_.get())->Edit()) edit->setText(ToQt(value));
}

TCheckBox::TCheckBox(TComponent* owner) : TWinControl(owner, new CheckBoxImpl) {
  auto* impl = static_cast<CheckBoxImpl*>(Impl_.get());
  // toggled: every change of state, by the user or the program, and no other time.
  impl->toggled = QObject::connect(impl->Box(), &QCheckBox::toggled, impl->Box(), [this](bool) {
    if (OnClick) CallHandler([this] { OnClick(this); });
  });
}

TCheckBox::~TCheckBox() { QObject::disconnect(static_cast<CheckBoxImpl*>(Impl_.get())->toggled); }

bool TCheckBox::Checked() const {
  QCheckBox* box = static_cast<CheckBoxImpl*>(Impl_.get())->Box();
  return box && box->isChecked();
}

void TCheckBox::SetChecked(bool value) {
  if (QCheckBox* box = static_cast<CheckBoxImpl*>(Impl_.get())->Box()) box->setChecked(value);
}

void TCheckBox::SetAlignment(TLeftRight value) {
  // Right to left puts the caption on the left of the box.
  if (QCheckBox* box = static_cast<CheckBoxImpl*>(Impl_.get())->Box())
    box->setLayoutDirection(value == taLeftJustify ? Qt::RightToLeft : Qt::LeftToRight);
}

void TCheckBox::SetCaption(const std::string& value) { TControl::SetCaption(value); }

TMemo::TMemo(TComponent* owner) : TWinControl(owner, new MemoImpl) {
  Lines_ = std::make_unique<MemoLines>(static_cast<MemoImpl*>(Impl_.get())->Edit());
}

TMemo::~TMemo() = default;

TStrings& TMemo::Lines() { return *Lines_; }

int TMemo::MaxLines() const { return static_cast<const MemoLines&>(*Lines_).max_lines; }

void TMemo::SetMaxLines(int value) {
  auto& lines = static_cast<MemoLines&>(*Lines_);
  lines.max_lines = std::max(1, value);
  lines.Trim();
}

std::size_t TMemo::MaxBytes() const { return static_cast<const MemoLines&>(*Lines_).max_bytes; }

void TMemo::SetMaxBytes(std::size_t value) {
  auto& lines = static_cast<MemoLines&>(*Lines_);
  lines.max_bytes = value;
  lines.Trim();
}

std::size_t TMemo::Bytes() const { return static_cast<const MemoLines&>(*Lines_).Bytes(); }

int TMemo::LinesInView() const {
  const QPlainTextEdit* edit = static_cast<MemoImpl*>(Impl_.get())->Edit();
  const int spacing = edit ? std::max(1, edit->fontMetrics().lineSpacing()) : 1;
  return std::max(1, (std::max(0, Height()) + spacing - 1) / spacing);
}

void TMemo::SetReadOnly(bool value) {
  if (QPlainTextEdit* edit = static_cast<MemoImpl*>(Impl_.get())->Edit()) {
    edit->setReadOnly(value);
    // A log that only grows keeps no undo history.
    edit->document()->setUndoRedoEnabled(!value);
  }
}

void TMemo::SetScrollBars(TScrollStyle value) {
  QPlainTextEdit* edit = static_cast<MemoImpl*>(Impl_.get())->Edit();
  if (!edit) return;
  const bool horizontal = value == ssHorizontal || value == ssBoth;
  const bool vertical = value == ssVertical || value == ssBoth;
  edit->setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  edit->setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void TMemo::SetWordWrap(bool value) {
  if (QPlainTextEdit* edit = static_cast<MemoImpl*>(Impl_.get())->Edit())
    edit->setLineWrapMode(value ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

TStatusBar::TStatusBar(TComponent* owner) : TWinControl(owner, new StatusBarImpl) {
  if (QWidget* widget = Impl_->Widget()) widget->setAutoFillBackground(true);
}

TStatusBar::~TStatusBar() = default;

void TStatusBar::SetPanels(const std::vector<TStatusPanelDesign>& panels) {
  auto* impl = static_cast<StatusBarImpl*>(Impl_.get());
  for (QLabel* label : impl->labels) delete label;
  impl->labels.clear();
  impl->widths.clear();
  Panels_.clear();
  QWidget* bar = impl->Widget();
  for (const TStatusPanelDesign& design : panels) {
    auto* label = new QLabel(bar);
    label->setTextFormat(Qt::PlainText);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label->setIndent(2);
    impl->labels.push_back(label);
    impl->widths.push_back(std::max(0, design.Width));
    Panels_.push_back(
        std::make_unique<StatusPanel>(design.Text ? design.Text : "", design.Width, label));
  }
  impl->Layout();
}

int TStatusBar::PanelCount() const { return static_cast<int>(Panels_.size()); }

TStatusPanel& TStatusBar::Panel(int index) {
  if (index < 0 || index >= PanelCount()) throw std::out_of_range("vcl: status panel index");
  return *Panels_[static_cast<std::size_t>(index)];
}

void TStatusBar::SetSizeGrip(bool value) {
  auto* impl = static_cast<StatusBarImpl*>(Impl_.get());
  impl->size_grip = value;
  impl->Layout();
}

void TStatusBar::SetSimplePanel(bool value) {
  auto* impl = static_cast<StatusBarImpl*>(Impl_.get());
  impl->simple_panel = value;
  impl->Layout();
}

// ---- TTimer ------------------------------------------------------------------------------

struct TTimer::Impl {
  QTimer timer;
  int interval = 1000;
  bool enabled = true;
  void Update() {
    if (enabled && interval > 0) {
      timer.start(interval);  // also restarts the count when the interval changes
    } else {
      timer.stop();
    }
  }
};

TTimer::TTimer(TComponent* owner) : TComponent(owner), Impl_(std::make_unique<Impl>()) {
  QObject::connect(&Impl_->timer, &QTimer::timeout, &Impl_->timer, [this] {
    if (OnTimer) CallHandler([this] { OnTimer(this); });
  });
  Impl_->Update();
}

TTimer::~TTimer() { Impl_.reset(); }

int TTimer::Interval() const { return Impl_->interval; }

void TTimer::SetInterval(int milliseconds) {
  Impl_->interval = std::max(0, milliseconds);
  Impl_->Update();
}

bool TTimer::Enabled() const { return Impl_->enabled; }

void TTimer::SetEnabled(bool value) {
  Impl_->enabled = value;
  Impl_->Update();
}

}  // namespace vcl
