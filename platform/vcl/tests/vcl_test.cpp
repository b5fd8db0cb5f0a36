// Tests of the window toolkit, run headless on Qt's offscreen platform. A test form is
// built from a description with the main window's geometry; the tests check alignment,
// focus order, each control's behaviour, timers, main-thread calls from other threads,
// the headless message box, boxes open as windows while other threads' calls go on, and
// (in child processes, since Run ends the application) how Run starts and ends, signals
// with boxes open included. main() makes the Qt application through the toolkit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSizeGrip>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vcl.h"
#include "vcl_impl.h"
#include "vcl_testing.h"

#include "stderr_capture.h"
#include "temp_dir.h"

using namespace vcl;

namespace {

using Clock = std::chrono::steady_clock;

// Handles messages until Done() holds or Milliseconds pass; returns Done().
template <class Pred>
bool PumpUntil(Pred Done, int Milliseconds = 5000) {
  const auto Deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
  while (!Done() && Clock::now() < Deadline) {
    Application->ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Done();
}

// The main window's layout. Rows are deliberately not in tab order, designed geometry of
// aligned controls is deliberately off, and the two bottom panels are made in the
// opposite order of their designed Tops: alignment and focus order must not depend on
// the order of the rows.
TFormDesign TestDesign() {
  // One row per control, packed as a form's design lists it.
  // clang-format off
  return {
      {.Name = "Frm_Test", .Kind = ckForm, .Left = 10, .Top = 20, .Width = 389, .Height = 258,
       .Caption = "Test form", .Font = {"MS Sans Serif", 11}, .Position = poScreenCenter,
       .BorderStyle = bsSizeable, .OnCreate = "FormCreate", .OnClose = "FormClose"},
      {.Name = "Panel2", .Kind = ckPanel, .Align = alClient, .Width = 10, .Height = 10,
       .TabOrder = 1, .BorderWidth = 5},
      {.Name = "Panel4", .Kind = ckPanel, .Parent = "Panel2", .Align = alBottom, .Left = 6,
       .Top = 96, .Width = 100, .Height = 5, .BevelOuter = bvNone},
      {.Name = "Panel3", .Kind = ckPanel, .Parent = "Panel2", .Align = alBottom, .Left = 6,
       .Top = 101, .Width = 100, .Height = 29, .TabOrder = 1, .BorderWidth = 2},
      {.Name = "StatusBar1", .Kind = ckStatusBar, .Parent = "Panel3", .Align = alClient,
       .Width = 10, .Height = 10, .Panels = {{"Clients: 0", 120}, {"Idle", 50}},
       .SizeGrip = false},
      {.Name = "Memo1", .Kind = ckMemo, .Parent = "Panel2", .Align = alClient, .Width = 50,
       .Height = 50, .TabOrder = 0, .Font = {"Courier New", 12}, .ReadOnly = true,
       .ScrollBars = ssBoth},
      {.Name = "Panel1", .Kind = ckPanel, .Align = alTop, .Width = 200, .Height = 93,
       .TabOrder = 0},
      {.Name = "CB_Debug", .Kind = ckCheckBox, .Parent = "Panel1", .Left = 96, .Top = 64,
       .Width = 97, .Height = 17, .Caption = "Debug", .TabOrder = 2, .Checked = true,
       .Alignment = taLeftJustify, .OnClick = "DebugClick"},
      {.Name = "ED_RemotePort", .Kind = ckMaskEdit, .Parent = "Panel1", .Left = 96, .Top = 36,
       .Width = 49, .Height = 21, .Caption = "     ", .TabOrder = 1, .EditMask = "99999;1; ",
       .MaxLength = 5},
      {.Name = "ED_Address", .Kind = ckMaskEdit, .Parent = "Panel1", .Left = 96, .Top = 8,
       .Width = 150, .Height = 21, .Caption = "localhost", .TabOrder = 0},
      {.Name = "Label1", .Kind = ckLabel, .Parent = "Panel1", .Left = 8, .Top = 12,
       .Width = 70, .Height = 13, .Caption = "Server address",
       .Font = {"Arial", 12, clBlack, true}},
      {.Name = "Bevel1", .Kind = ckBevel, .Parent = "Panel1", .Left = 4, .Top = 4,
       .Width = 40, .Height = 6, .Shape = bsBox, .Style = bsLowered},
      {.Name = "Timer1", .Kind = ckTimer, .Interval = 1000, .Enabled = false,
       .OnTimer = "TimerTick"},
  };
  // clang-format on
}

class TTestForm : public TForm {
 public:
  explicit TTestForm(TComponent* Owner) : TTestForm(Owner, TestDesign()) {}
  TTestForm(TComponent* Owner, const TFormDesign& Design) : TForm(Owner) {
    RegisterEvent("FormCreate", [this](TObject*) { ++Creates; });
    RegisterCloseEvent("FormClose", [this](TObject*, TCloseAction& Action) {
      ++Closes;
      Action = CloseAction;
    });
    RegisterEvent("DebugClick", [this](TObject* Sender) {
      ClickStates.push_back(Get<TCheckBox>("CB_Debug")->Checked());
      ClickSender = Sender;
    });
    RegisterEvent("TimerTick", [this](TObject* Sender) {
      ++Ticks;
      TickSender = Sender;
    });
    Build(Design);
  }

  template <class T>
  T* Get(const std::string& Name) const {
    T* C = Component<T>(Name);
    if (!C) throw std::runtime_error("no component " + Name);
    return C;
  }
  QWidget* WidgetOf(const std::string& Name) const { return vcl::WidgetOf(*Get<TControl>(Name)); }

  int Creates = 0, Closes = 0, Ticks = 0;
  TCloseAction CloseAction = caHide;
  std::vector<bool> ClickStates;
  TObject* ClickSender = nullptr;
  TObject* TickSender = nullptr;
};

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override { Application->CreateForm(Form); }
  void TearDown() override { delete Form; }

  QWidget* FormWidget() const { return WidgetOf(*Form); }
  void ShowForm() {
    Form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(FormWidget()));
  }

  TTestForm* Form = nullptr;
};

struct Geometry {
  const char* Name;
  int Left, Top, Width, Height;
};

void ExpectGeometry(const TTestForm* Form, const Geometry& G) {
  SCOPED_TRACE(G.Name);
  const TControl* C = Form->Get<TControl>(G.Name);
  EXPECT_EQ(C->Left(), G.Left);
  EXPECT_EQ(C->Top(), G.Top);
  EXPECT_EQ(C->Width(), G.Width);
  EXPECT_EQ(C->Height(), G.Height);
  const QRect Shown = Form->WidgetOf(G.Name)->geometry();
  if (const auto* L = qobject_cast<const QLabel*>(Form->WidgetOf(G.Name))) {
    // A label's widget may run wider than the control so that its text is never cut.
    EXPECT_EQ(Shown.topLeft(), QPoint(G.Left, G.Top));
    EXPECT_EQ(Shown.height(), G.Height);
    EXPECT_EQ(Shown.width(), std::max(G.Width, L->fontMetrics().horizontalAdvance(L->text())));
  } else {
    EXPECT_EQ(Shown, QRect(G.Left, G.Top, G.Width, G.Height));
  }
}

// ---- Building and alignment -------------------------------------------------------------

TEST_F(FormTest, BuildAlignsEveryControlAsTheDesignedToolkitDoes) {
  EXPECT_EQ(Form->Creates, 1);  // OnCreate ran once, from CreateForm
  EXPECT_EQ(Form->Width(), 389);
  EXPECT_EQ(Form->Height(), 258);
  EXPECT_EQ(Form->ClientWidth(), 381);
  EXPECT_EQ(Form->ClientHeight(), 229);
  EXPECT_EQ(FormWidget()->size(), QSize(381, 229));
  EXPECT_EQ(FormWidget()->windowTitle(), "Test form");
  const Geometry Expected[] = {
      {"Panel1", 0, 0, 381, 93},         {"Panel2", 0, 93, 381, 136},
      {"Memo1", 6, 6, 369, 90},          {"Panel3", 6, 101, 369, 29},
      {"Panel4", 6, 96, 369, 5},         {"StatusBar1", 3, 3, 363, 23},
      {"Label1", 8, 12, 70, 13},         {"ED_Address", 96, 8, 150, 21},
      {"ED_RemotePort", 96, 36, 49, 21}, {"CB_Debug", 96, 64, 97, 17},
      {"Bevel1", 4, 4, 40, 6},
  };
  for (const Geometry& G : Expected) ExpectGeometry(Form, G);
  EXPECT_EQ(Form->Get<TPanel>("Panel2")->ClientOrigin(), 6);
  EXPECT_EQ(Form->Get<TPanel>("Panel3")->ClientOrigin(), 3);
  EXPECT_EQ(Form->Get<TPanel>("Panel4")->ClientOrigin(), 0);
}

// The application's title is not Qt's display name: Qt would add that to the title of
// every window and box on X11 and Wayland ("Test form — App 1.0").
TEST_F(FormTest, TheApplicationTitleIsInNoWindowTitle) {
  Application->SetTitle("App 1.0");
  EXPECT_EQ(Application->Title(), "App 1.0");
  EXPECT_NE(QGuiApplication::applicationDisplayName(), "App 1.0");
  EXPECT_EQ(FormWidget()->windowTitle(), "Test form");
}

TEST_F(FormTest, HiddenPanelTakesNoSpaceAndTopPanelKeepsItsHeight) {
  auto* Panel1 = Form->Get<TPanel>("Panel1");
  auto* Panel2 = Form->Get<TPanel>("Panel2");

  Panel2->SetVisible(false);
  Panel1->SetAlign(alClient);
  ExpectGeometry(Form, {"Panel1", 0, 0, 381, 229});
  ExpectGeometry(Form, {"Panel2", 0, 93, 381, 136});  // hidden: keeps its last geometry
  EXPECT_FALSE(Form->WidgetOf("Panel2")->isVisibleTo(FormWidget()));

  Panel1->SetAlign(alTop);  // back from client: keeps the height it has now
  Panel2->SetVisible(true);
  ExpectGeometry(Form, {"Panel1", 0, 0, 381, 229});
  ExpectGeometry(Form, {"Panel2", 0, 229, 381, 0});
  EXPECT_TRUE(Form->WidgetOf("Panel2")->isVisibleTo(FormWidget()));

  Panel1->SetHeight(93);
  ExpectGeometry(Form, {"Panel1", 0, 0, 381, 93});
  ExpectGeometry(Form, {"Panel2", 0, 93, 381, 136});
  ExpectGeometry(Form, {"Memo1", 6, 6, 369, 90});  // the children follow their parent
  ExpectGeometry(Form, {"Panel3", 6, 101, 369, 29});
}

TEST_F(FormTest, ResizingTheWindowUpdatesTheOuterSizeAndRealigns) {
  ShowForm();
  const struct {
    const char* How;
    std::function<void(TTestForm*)> Resize;
  } Cases[] = {
      {"by the user", [](TTestForm* F) { WidgetOf(*F)->resize(500, 300); }},
      {"by the user, as tests have it done",
       [](TTestForm* F) { vcl_testing::ResizeAsUser(*F, 508, 329); }},
      {"by the program",
       [](TTestForm* F) {
         F->SetWidth(508);
         F->SetHeight(329);
       }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.How);
    Form->SetWidth(389);
    Form->SetHeight(258);
    Case.Resize(Form);
    EXPECT_EQ(Form->Width(), 508);
    EXPECT_EQ(Form->Height(), 329);
    EXPECT_EQ(FormWidget()->size(), QSize(500, 300));
    ExpectGeometry(Form, {"Panel1", 0, 0, 500, 93});
    ExpectGeometry(Form, {"Panel2", 0, 93, 500, 207});
    ExpectGeometry(Form, {"Memo1", 6, 6, 488, 161});
    ExpectGeometry(Form, {"Panel3", 6, 172, 488, 29});
    ExpectGeometry(Form, {"Panel4", 6, 167, 488, 5});
    ExpectGeometry(Form, {"StatusBar1", 3, 3, 482, 23});
  }
}

TEST_F(FormTest, ShowingCentresTheFormOnTheScreen) {
  ShowForm();
  const QRect Screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(Form->Left(), Screen.x() + (Screen.width() - 389) / 2);
  EXPECT_EQ(Form->Top(), Screen.y() + (Screen.height() - 258) / 2);
  EXPECT_TRUE(Form->Visible());
}

TEST_F(FormTest, TabMovesFocusInTabOrderAcrossPanels) {
  ShowForm();
  FormWidget()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(FormWidget()));
  const char* Expected[] = {"ED_Address", "ED_RemotePort", "CB_Debug", "Memo1", "ED_Address"};
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() != nullptr; }));
  for (std::size_t i = 0; i < std::size(Expected); ++i) {
    SCOPED_TRACE(Expected[i]);
    ASSERT_EQ(QApplication::focusWidget(), Form->WidgetOf(Expected[i]));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
}

TEST_F(FormTest, FontsComeFromTheFormUnlessAControlHasItsOwn) {
  const struct {
    const char* Name;
    const char* Family;
    int PixelSize;
    bool Bold;
  } Cases[] = {
      {"StatusBar1", "MS Sans Serif", 11, false},
      {"ED_Address", "MS Sans Serif", 11, false},
      {"Memo1", "Courier New", 12, false},
      {"Label1", "Arial", 12, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TControl* C = Form->Get<TControl>(Case.Name);
    ASSERT_NE(C->Font().Name, nullptr);
    EXPECT_STREQ(C->Font().Name, Case.Family);
    EXPECT_EQ(C->Font().Height, Case.PixelSize);
    const QFont F = Form->WidgetOf(Case.Name)->font();
    EXPECT_EQ(F.family(), Case.Family);
    EXPECT_EQ(F.pixelSize(), Case.PixelSize);
    EXPECT_EQ(F.bold(), Case.Bold);
  }
  EXPECT_EQ(Form->WidgetOf("Label1")->palette().color(QPalette::WindowText), QColor(Qt::black));
  EXPECT_EQ(Form->WidgetOf("StatusBar1")->palette().color(QPalette::WindowText),
            QGuiApplication::palette().color(QPalette::WindowText));
}

// A description mistake is found when the form is built, and nothing leaks.
TEST(FormBuildTest, MistakesInTheDescriptionThrowLogicError) {
  auto WithRow = [](TComponentDesign Row) {
    TFormDesign D = TestDesign();
    D.push_back(Row);
    return D;
  };
  TFormDesign Unregistered = TestDesign();
  Unregistered[7].OnClick = "NoSuchHandler";
  TFormDesign NoFormRow = TestDesign();
  NoFormRow.erase(NoFormRow.begin());
  const struct {
    const char* What;
    TFormDesign Design;
    const char* Mentions;
  } Cases[] = {
      {"unregistered handler", Unregistered, "NoSuchHandler"},
      {"unregistered timer handler",
       WithRow({.Name = "Timer2", .Kind = ckTimer, .OnTimer = "Missing"}), "Missing"},
      {"unknown parent", WithRow({.Name = "Panel9", .Parent = "Nowhere"}), "Nowhere"},
      {"taken name", WithRow({.Name = "panel1"}), "panel1"},
      {"event the kind lacks", WithRow({.Name = "Panel9", .OnClick = "DebugClick"}), "OnClick"},
      {"second form row", WithRow({.Name = "Form2", .Kind = ckForm}), "Form2"},
      {"no form row", NoFormRow, "form"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    try {
      TTestForm Form(nullptr, Case.Design);
      ADD_FAILURE() << "built";
    } catch (const std::logic_error& E) {
      EXPECT_NE(std::string(E.what()).find(Case.Mentions), std::string::npos) << E.what();
    }
  }
}

// ---- Ownership ---------------------------------------------------------------------------

TEST_F(FormTest, ComponentsAreFoundByNameAtAnyDepthIgnoringCase) {
  EXPECT_EQ(Form->FindComponent("statusbar1"), Form->Get<TStatusBar>("StatusBar1"));
  EXPECT_EQ(Form->FindComponent("Timer1")->Owner(), Form);
  auto* Owner = new TPanel(Form);
  auto* Owned = new TTimer(Owner);
  Owned->SetName("DeepTimer");
  EXPECT_EQ(Form->FindComponent("DeepTimer"), Owned);
  delete Owner;  // takes what it owns with it
  EXPECT_EQ(Form->FindComponent("DeepTimer"), nullptr);
  EXPECT_EQ(Form->FindComponent("Nothing"), nullptr);
}

// A parent that goes before its children hands their widgets back to them; the form
// deletes the rest later, each widget once (the address sanitizer checks).
TEST_F(FormTest, DeletingAParentLeavesItsChildrenWhole) {
  auto* Panel2 = Form->Get<TPanel>("Panel2");
  auto* Status = Form->Get<TStatusBar>("StatusBar1");
  delete Form->Get<TPanel>("Panel3");
  EXPECT_EQ(Status->Parent(), nullptr);
  ASSERT_NE(WidgetOf(*Status), nullptr);
  EXPECT_EQ(WidgetOf(*Status)->parentWidget(), nullptr);
  Status->Panel(0).SetText("still here");
  EXPECT_EQ(Status->Panel(0).Text(), "still here");
  EXPECT_EQ(Panel2->Controls().size(), 2u);
  ExpectGeometry(Form, {"Memo1", 6, 6, 369, 119});  // realigned without Panel3
  ExpectGeometry(Form, {"Panel4", 6, 125, 369, 5});
}

// ---- Controls ----------------------------------------------------------------------------

TEST_F(FormTest, MaskEditHoldsFivePositionsWithBlanks) {
  auto* Port = Form->Get<TMaskEdit>("ED_RemotePort");
  EXPECT_EQ(Port->Text(), "     ");  // as designed
  const struct {
    const char* Set;
    const char* Text;
  } Cases[] = {
      {"80", "80   "},     {"26000", "26000"}, {"", "     "},      {"0", "0    "},
      {"123456", "12345"}, {"8a0", "80   "},   {"80   ", "80   "},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Set);
    Port->SetText(Case.Set);
    EXPECT_EQ(Port->Text(), Case.Text);
  }
}

TEST_F(FormTest, MaskEditTakesOnlyDigitsFromTheKeyboard) {
  auto* Port = Form->Get<TMaskEdit>("ED_RemotePort");
  auto* Edit = static_cast<QLineEdit*>(WidgetOf(*Port));
  const struct {
    const char* Before;
    const char* Keys;
    const char* Text;
  } Cases[] = {
      {"", "a1b2c3", "123  "},
      {"80", "9", "90   "},
      {"", "port 26001!", "26001"},
      {"", "xyz", "     "},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Keys);
    Port->SetText(Case.Before);
    QTest::keyClick(Edit, Qt::Key_Home);
    QTest::keyClicks(Edit, Case.Keys);
    EXPECT_EQ(Port->Text(), Case.Text);
  }
}

TEST_F(FormTest, PlainEditHasNoMaskAndMaxLengthZeroMeansNoLimit) {
  auto* Address = Form->Get<TMaskEdit>("ED_Address");
  auto* Edit = static_cast<QLineEdit*>(WidgetOf(*Address));
  EXPECT_EQ(Address->Text(), "localhost");
  EXPECT_EQ(Address->MaxLength(), 0);
  const std::string Long(1000, 'x');
  Address->SetText(Long);
  EXPECT_EQ(Address->Text(), Long);
  Address->SetMaxLength(4);
  Address->SetText("");
  QTest::keyClicks(Edit, "host.example");
  EXPECT_EQ(Address->Text(), "host");
  EXPECT_EQ(Address->MaxLength(), 4);
}

// '0' is a required digit, '9' an optional one: a field with an empty required position
// is not complete.
TEST_F(FormTest, MaskLiteralsAndRequiredPositionsFollowTheMask) {
  auto* Edit = Form->Get<TMaskEdit>("ED_Address");
  auto* Line = static_cast<QLineEdit*>(WidgetOf(*Edit));
  const struct {
    const char* Mask;
    const char* Set;
    const char* Text;
    bool Complete;
  } Cases[] = {
      {"00:00;1;_", "1234", "12:34", true}, {"00:00;0;_", "1234", "1234", true},
      {"00:00;1;_", "12", "12:__", false},  {"!99-99;1;*", "1", "1*-**", true},
      {"LL0;1;_", "ab7", "ab7", true},      {"99999;1; ", "80", "80   ", true},
      {"00000;1; ", "80", "80   ", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Mask) + " " + Case.Set);
    Edit->SetEditMask(Case.Mask);
    Edit->SetText(Case.Set);
    EXPECT_EQ(Edit->Text(), Case.Text);
    EXPECT_EQ(Line->hasAcceptableInput(), Case.Complete);
  }
}

TEST_F(FormTest, CheckBoxRaisesOnClickOnEveryChangeOnly) {
  ShowForm();
  auto* Box = Form->Get<TCheckBox>("CB_Debug");
  auto* Widget = static_cast<QCheckBox*>(WidgetOf(*Box));
  EXPECT_TRUE(Box->Checked());  // as designed, and that raised nothing
  EXPECT_TRUE(Form->ClickStates.empty());
  EXPECT_EQ(Widget->text(), "Debug");
  EXPECT_EQ(Widget->layoutDirection(), Qt::RightToLeft);  // caption left of the box

  Box->SetChecked(true);  // the state it has
  EXPECT_TRUE(Form->ClickStates.empty());
  Box->SetChecked(false);
  EXPECT_EQ(Form->ClickStates, std::vector<bool>({false}));
  EXPECT_EQ(Form->ClickSender, Box);

  QStyleOptionButton Option;
  Option.initFrom(Widget);
  Option.text = Widget->text();
  const QRect Hit = Widget->style()->subElementRect(QStyle::SE_CheckBoxClickRect, &Option, Widget);
  QTest::mouseClick(Widget, Qt::LeftButton, Qt::NoModifier, Hit.center());
  EXPECT_TRUE(Box->Checked());
  EXPECT_EQ(Form->ClickStates, std::vector<bool>({false, true}));
  Box->SetChecked(true);
  EXPECT_EQ(Form->ClickStates.size(), 2u);
}

TEST_F(FormTest, MemoAppendsLinesAndFollowsTheLast) {
  ShowForm();
  auto* Memo = Form->Get<TMemo>("Memo1");
  auto* Edit = static_cast<QPlainTextEdit*>(WidgetOf(*Memo));
  EXPECT_TRUE(Edit->isReadOnly());
  EXPECT_EQ(Edit->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(Edit->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(Memo->Lines().Count(), 0);
  Memo->Lines().Add("first");
  EXPECT_EQ(Memo->Lines().Count(), 1);
  EXPECT_EQ(Edit->toPlainText(), "first");  // no empty line before it
  for (int i = 1; i < 500; ++i) Memo->Lines().Add("line " + std::to_string(i));
  EXPECT_EQ(Memo->Lines().Count(), 500);
  EXPECT_EQ(Memo->Lines()[0], "first");
  EXPECT_EQ(Memo->Lines()[499], "line 499");
  EXPECT_THROW(Memo->Lines()[500], std::out_of_range);
  const QScrollBar* Bar = Edit->verticalScrollBar();
  EXPECT_GT(Bar->maximum(), 0);
  EXPECT_EQ(Bar->value(), Bar->maximum());
}

TEST_F(FormTest, MemoCountsEmptyLines) {
  auto* Memo = new TMemo(Form);
  Memo->SetParent(Form);
  Memo->Lines().Add("");
  Memo->Lines().Add("second");
  Memo->Lines().Add("");
  EXPECT_EQ(Memo->Lines().Count(), 3);
  EXPECT_EQ(Memo->Lines()[0], "");
  EXPECT_EQ(Memo->Lines()[1], "second");
  EXPECT_EQ(Memo->Lines()[2], "");
}

TEST_F(FormTest, MemoKeepsItsLastLinesUpToItsBound) {
  auto* Memo = new TMemo(Form);
  Memo->SetParent(Form);
  EXPECT_EQ(Memo->MaxLines(), TMemo::DefaultMaxLines);
  Memo->SetMaxLines(3);
  for (int i = 0; i < 10; ++i) Memo->Lines().Add("line " + std::to_string(i));
  ASSERT_EQ(Memo->Lines().Count(), 3);
  EXPECT_EQ(Memo->Lines()[0], "line 7");
  EXPECT_EQ(Memo->Lines()[2], "line 9");
  Memo->Lines().Add("line 10");
  EXPECT_EQ(Memo->Lines().Count(), 3);
  EXPECT_EQ(Memo->Lines()[0], "line 8");
  EXPECT_EQ(Memo->Lines()[2], "line 10");
  Memo->SetMaxLines(1);  // a lower bound takes effect at once
  ASSERT_EQ(Memo->Lines().Count(), 1);
  EXPECT_EQ(Memo->Lines()[0], "line 10");
}

// Each line counts its own length: a long one makes more of the old ones go, and one
// longer than the whole bound is kept alone, being the newest.
TEST_F(FormTest, MemoKeepsItsLastLinesWithinItsBytes) {
  auto* Memo = new TMemo(Form);
  Memo->SetParent(Form);
  EXPECT_EQ(Memo->MaxBytes(), TMemo::DefaultMaxBytes);
  const auto Cost = [](std::size_t Characters) {
    return TMemo::LineBytes + TMemo::CharBytes * Characters;
  };
  Memo->SetMaxBytes(3 * Cost(6));  // three lines "line N"
  for (int i = 0; i < 10; ++i) Memo->Lines().Add("line " + std::to_string(i));
  ASSERT_EQ(Memo->Lines().Count(), 3);
  EXPECT_EQ(Memo->Lines()[0], "line 7");
  EXPECT_EQ(Memo->Bytes(), 3 * Cost(6));

  const std::string Long(40, 'x');  // as much as two short lines and a bit
  Memo->Lines().Add(Long);
  ASSERT_EQ(Memo->Lines().Count(), 2);
  EXPECT_EQ(Memo->Lines()[0], "line 9");
  EXPECT_EQ(Memo->Lines()[1], Long);
  EXPECT_EQ(Memo->Bytes(), Cost(6) + Cost(40));

  Memo->SetMaxBytes(Cost(6));  // at once, and never below the newest line
  ASSERT_EQ(Memo->Lines().Count(), 1);
  EXPECT_EQ(Memo->Lines()[0], Long);
  Memo->Lines().Add("");
  Memo->Lines().Add("again");
  ASSERT_EQ(Memo->Lines().Count(), 1);
  EXPECT_EQ(Memo->Lines()[0], "again");
  EXPECT_EQ(Memo->Bytes(), Cost(5));
}

// A memo holding as many lines as it has in view is full to its bottom.
TEST_F(FormTest, MemoLinesInViewFillItsHeight) {
  ShowForm();
  auto* Memo = Form->Get<TMemo>("Memo1");
  auto* Edit = static_cast<QPlainTextEdit*>(WidgetOf(*Memo));
  for (int i = 0; i < 100; ++i) Memo->Lines().Add("line " + std::to_string(i));
  Edit->verticalScrollBar()->setValue(0);  // lines all the way down
  Application->ProcessMessages();
  int Shown = 0;
  for (QTextBlock Block = Edit->cursorForPosition(QPoint(0, 0)).block(); Block.isValid();
       Block = Block.next()) {
    QTextCursor At(Block);
    if (Edit->cursorRect(At).top() >= Edit->viewport()->height()) break;
    ++Shown;
  }
  EXPECT_GE(Shown, 3);
  EXPECT_GE(Memo->LinesInView(), Shown);
  EXPECT_LE(Memo->LinesInView(), Shown + 2);
}

TEST_F(FormTest, StatusBarPanelsReadBackTheirTextsAndLastOneStretches) {
  auto* Bar = Form->Get<TStatusBar>("StatusBar1");
  ASSERT_EQ(Bar->PanelCount(), 2);
  EXPECT_EQ(Bar->Panel(0).Text(), "Clients: 0");
  EXPECT_EQ(Bar->Panel(1).Text(), "Idle");
  EXPECT_EQ(Bar->Panel(0).Width(), 120);
  const std::string Odd = "<b>3</b> & 100% \xc3\xa9";  // no markup, UTF-8 intact
  Bar->Panel(1).SetText(Odd);
  EXPECT_EQ(Bar->Panel(1).Text(), Odd);
  EXPECT_THROW(Bar->Panel(2), std::out_of_range);

  auto* BarWidget = WidgetOf(*Bar);
  const auto Labels = BarWidget->findChildren<QLabel*>();
  ASSERT_EQ(Labels.size(), 2);
  EXPECT_EQ(Labels[0]->geometry(), QRect(0, 0, 120, 23));
  EXPECT_EQ(Labels[1]->geometry(), QRect(120, 0, 243, 23));
  EXPECT_EQ(Labels[1]->text(), QString::fromStdString(Odd));
  for (const QSizeGrip* Grip : BarWidget->findChildren<QSizeGrip*>())
    EXPECT_FALSE(Grip->isVisibleTo(BarWidget));
}

TEST_F(FormTest, LabelKeepsItsDesignedWidthUntilItsCaptionChanges) {
  auto* Label = Form->Get<TLabel>("Label1");
  auto* Widget = static_cast<QLabel*>(WidgetOf(*Label));
  EXPECT_EQ(Label->Width(), 70);
  EXPECT_EQ(Widget->text(), "Server address");
  for (const char* Caption : {"A much longer caption than before", "x"}) {
    SCOPED_TRACE(Caption);
    Label->SetCaption(Caption);
    EXPECT_EQ(Label->Width(), Widget->fontMetrics().horizontalAdvance(Caption));
    EXPECT_EQ(Widget->width(), Label->Width());
    EXPECT_EQ(Widget->text(), Caption);
  }
}

// What a frame looks like in its corners: light or dark edges, or none.
TEST_F(FormTest, PanelsAndBevelsDrawTheirFrames) {
  const QPalette& P = Form->WidgetOf("Panel1")->palette();
  const QColor Light = P.color(QPalette::Light), Dark = P.color(QPalette::Dark),
               Back = P.color(QPalette::Window);
  const struct {
    const char* Name;
    QColor TopLeft, BottomRight;
  } Cases[] = {
      {"Panel1", Light, Dark},  // raised
      {"Panel4", Back, Back},   // no bevel
      {"Bevel1", Dark, Light},  // lowered box
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const QImage Image = Form->WidgetOf(Case.Name)->grab().toImage();
    ASSERT_FALSE(Image.isNull());
    EXPECT_EQ(Image.pixel(0, 0), Case.TopLeft.rgb());
    EXPECT_EQ(Image.pixel(Image.width() - 1, Image.height() - 1), Case.BottomRight.rgb());
  }
}

TEST_F(FormTest, PanelCaptionIsDrawnCentredBehindChildren) {
  auto* Panel = new TPanel(Form);
  Panel->SetParent(Form);
  Panel->SetBevelOuter(bvNone);
  Panel->SetBounds(0, 0, 120, 40);
  Panel->SetCaption("Caption");
  auto Ink = [](const QImage& Image, QRect* Box) {
    const QColor Back = Image.pixelColor(0, 0);
    int Count = 0;
    QRect R;
    for (int Y = 0; Y < Image.height(); ++Y)
      for (int X = 0; X < Image.width(); ++X)
        if (Image.pixelColor(X, Y) != Back) {
          ++Count;
          R |= QRect(X, Y, 1, 1);
        }
    if (Box) *Box = R;
    return Count;
  };
  QRect Box;
  ASSERT_GT(Ink(WidgetOf(*Panel)->grab().toImage(), &Box), 0);
  EXPECT_LE(std::abs(Box.left() - (119 - Box.right())), 2);
  EXPECT_LE(std::abs(Box.top() - (39 - Box.bottom())), 2);

  auto* Cover = new TPanel(Form);  // a child in front of the caption hides it
  Cover->SetParent(Panel);
  Cover->SetBevelOuter(bvNone);
  Cover->SetAlign(alClient);
  EXPECT_EQ(Ink(WidgetOf(*Panel)->grab().toImage(), nullptr), 0);
}

// ---- Timer -------------------------------------------------------------------------------

TEST_F(FormTest, TimerFiresWhileEnabledWithItselfAsSender) {
  auto* Timer = Form->Get<TTimer>("Timer1");
  EXPECT_FALSE(Timer->Enabled());
  EXPECT_EQ(Timer->Interval(), 1000);
  Timer->SetInterval(5);
  Timer->SetEnabled(true);
  EXPECT_TRUE(PumpUntil([&] { return Form->Ticks >= 3; }));
  EXPECT_EQ(Form->TickSender, Timer);

  Timer->SetEnabled(false);
  const int Ticks = Form->Ticks;
  PumpUntil([] { return false; }, 50);
  EXPECT_EQ(Form->Ticks, Ticks);
}

TEST(TimerTest, NewTimerIsEnabledWithASecond) {
  TTimer Timer(nullptr);
  EXPECT_TRUE(Timer.Enabled());
  EXPECT_EQ(Timer.Interval(), 1000);
}

// ---- Threads -----------------------------------------------------------------------------

// A thread that runs a routine given to it; it waits for itself in its destructor, as a
// subclass must whose Execute uses the subclass's members.
class TTestThread : public TThread {
 public:
  explicit TTestThread(std::function<void(TTestThread&)> Body) : Body_(std::move(Body)) {}
  ~TTestThread() override {
    Terminate();
    if (!FreeOnTerminate()) WaitFor();
  }
  using TThread::Synchronize;
  using TThread::Terminated;

 protected:
  void Execute() override { Body_(*this); }

 private:
  std::function<void(TTestThread&)> Body_;
};

TEST(ThreadTest, SynchronizeOnTheMainThreadRunsAtOnce) {
  TTestThread Thread([](TTestThread&) {});  // never started
  bool Ran = false;
  Thread.Synchronize([&] { Ran = IsMainThread(); });
  EXPECT_TRUE(Ran);
}

TEST(ThreadTest, SynchronizeFromAWorkerRunsOnTheMainThreadAndWaits) {
  int Value = 0;  // written by the main thread, read by the worker after its call
  bool RanOnMain = false;
  int SeenByWorker = -1;
  TTestThread Thread([&](TTestThread& Self) {
    Self.Synchronize([&] {
      RanOnMain = IsMainThread();
      Value = 42;
    });
    SeenByWorker = Value;
  });
  Thread.Start();
  EXPECT_TRUE(TThread::WaitForAll(10000));
  EXPECT_TRUE(RanOnMain);
  EXPECT_EQ(SeenByWorker, 42);
}

TEST(ThreadTest, ManyWorkersSynchronizeWhileTheMainThreadIsBusy) {
  constexpr int Workers = 4, Calls = 25;
  int Total = 0;  // main thread only
  std::atomic<int> OffMain{0};
  std::vector<std::unique_ptr<TTestThread>> Threads;
  for (int i = 0; i < Workers; ++i) {
    Threads.push_back(std::make_unique<TTestThread>([&](TTestThread& Self) {
      for (int c = 0; c < Calls; ++c)
        Self.Synchronize([&] {
          if (!IsMainThread()) ++OffMain;
          ++Total;
        });
    }));
    Threads.back()->Start();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // busy: the calls wait
  EXPECT_TRUE(PumpUntil([] { return TThread::RunningCount() == 0; }, 20000));
  EXPECT_EQ(Total, Workers * Calls);
  EXPECT_EQ(OffMain.load(), 0);
}

TEST(ThreadTest, ExceptionOfASynchronizedRoutineReachesTheCaller) {
  std::string Caught;
  TTestThread Thread([&](TTestThread& Self) {
    try {
      Self.Synchronize([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& E) {
      Caught = E.what();
    }
  });
  Thread.Start();
  EXPECT_TRUE(TThread::WaitForAll(10000));
  EXPECT_EQ(Caught, "boom");
}

// The destructor waits for the thread, and keeps running the calls it waits on.
TEST(ThreadTest, DeletingAThreadWaitsForItAndServesItsCalls) {
  std::atomic<bool> Finished{false};
  bool Served = false;
  auto* Thread = new TTestThread([&](TTestThread& Self) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Self.Synchronize([&] { Served = true; });
    Finished = true;
  });
  Thread->Start();
  delete Thread;
  EXPECT_TRUE(Finished.load());
  EXPECT_TRUE(Served);
  EXPECT_EQ(TThread::RunningCount(), 0);
}

class TSelfFreeingThread : public TThread {
 public:
  TSelfFreeingThread(std::vector<std::string>& Log, std::mutex& M) : Log_(Log), M_(M) {
    SetFreeOnTerminate(true);
  }
  ~TSelfFreeingThread() override { Note("destroyed"); }

 protected:
  void Execute() override { Note("executed"); }
  void DoTerminate() override { Note("terminated"); }

 private:
  void Note(const char* What) {
    std::lock_guard<std::mutex> Lock(M_);
    Log_.push_back(What);
  }
  std::vector<std::string>& Log_;
  std::mutex& M_;
};

TEST(ThreadTest, FreeOnTerminateThreadDeletesItself) {
  std::vector<std::string> Log;
  std::mutex M;
  (new TSelfFreeingThread(Log, M))->Start();
  EXPECT_TRUE(TThread::WaitForAll(10000));
  EXPECT_EQ(TThread::RunningCount(), 0);
  std::lock_guard<std::mutex> Lock(M);
  EXPECT_EQ(Log, std::vector<std::string>({"executed", "terminated", "destroyed"}));
}

TEST(ThreadTest, WaitForAllGivesUpAfterItsTime) {
  std::atomic<bool> Release{false};
  TTestThread Thread([&](TTestThread&) {
    for (int i = 0; i < 10000 && !Release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Thread.Start();
  EXPECT_FALSE(TThread::WaitForAll(20));
  EXPECT_EQ(TThread::RunningCount(), 1);
  Release = true;
  EXPECT_TRUE(TThread::WaitForAll(10000));
}

// ---- Message box -------------------------------------------------------------------------

// Standard error, caught in a temporary file while a routine runs.
std::string CaptureStderr(const std::function<void()>& Routine) {
  test_support::StderrCapture Capture;
  Routine();
  Capture.Restore();
  return Capture.Text();
}

TEST(MessageDlgTest, HeadlessWritesTheMessageLineToStandardError) {
  ASSERT_TRUE(Application->Headless());
  int Result = mrNone;
  const std::string Text = CaptureStderr(
      [&] { Result = MessageDlg("Cannot bind port 26000: in use", mtError, mbOK, 0); });
  EXPECT_EQ(Text, "Cannot bind port 26000: in use\n");
  EXPECT_EQ(Result, mrOk);
}

TEST(MessageDlgTest, OtherThreadsMayNotCallIt) {
  bool Refused = false;
  std::thread([&] {
    try {
      MessageDlg("x", mtError, mbOK, 0);
    } catch (const std::logic_error&) {
      Refused = true;
    }
  }).join();
  EXPECT_TRUE(Refused);
}

// ---- Message boxes open as windows --------------------------------------------------------

// Boxes are windows (of the offscreen platform) for the life of this object.
class ShownBoxes {
 public:
  ShownBoxes() { vcl_testing::SetShowBoxesHeadless(true); }
  ~ShownBoxes() { vcl_testing::SetShowBoxesHeadless(false); }
  ShownBoxes(const ShownBoxes&) = delete;
  ShownBoxes& operator=(const ShownBoxes&) = delete;
};

// While a box is open the main thread, and the test's code on it, stays in the box's
// event loop; a test that goes wrong there would never get out. This closes every open
// box from a timer once Milliseconds have passed, so that such a test ends and fails.
class BoxDeadline {
 public:
  explicit BoxDeadline(int Milliseconds)
      : Deadline_(Clock::now() + std::chrono::milliseconds(Milliseconds)) {
    Timer_.SetInterval(50);
    Timer_.OnTimer = [this](TObject*) {
      if (Clock::now() < Deadline_) return;
      Expired = true;
      for (const std::string& Text : vcl_testing::OpenBoxes()) vcl_testing::CloseBox(Text);
    };
  }
  bool Expired = false;

 private:
  Clock::time_point Deadline_;
  TTimer Timer_{nullptr};
};

// Waits on the calling thread (not the main one) until Done holds, at most Milliseconds.
template <class Pred>
bool WaitOffMain(Pred Done, int Milliseconds) {
  const auto Deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
  while (!Done() && Clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return Done();
}

// A thread that shows one box through a main-thread call, as a relay shows its error.
struct BoxCall {
  // Order counts, on the main thread, the MessageDlg calls of a test that have returned.
  BoxCall(std::string BoxText, int& Order)
      : Text(std::move(BoxText)), Thread([this, &Order](TTestThread& Self) {
          Calling = true;
          Self.Synchronize([&] {
            Result = MessageDlg(Text, mtError, mbOK, 0);
            ReturnedAs = ++Order;
          });
          Returned = true;
        }) {}
  const std::string Text;
  std::atomic<bool> Calling{false};
  std::atomic<int> Result{-1};        // what MessageDlg returned; -1: not run
  std::atomic<int> ReturnedAs{0};     // 1 for the first MessageDlg to return, ...
  std::atomic<bool> Returned{false};  // its Synchronize has returned
  TTestThread Thread;
};

// Boxes asked for at the same moment by several threads, with another thread's call
// queued among them, as when relays fail together while another one logs: the plain call
// runs at once, every box opens, each above the ones before, and a box whose text is
// open already is not opened again. The main thread's calls go on while they are open,
// and a box closed under another one returns once the one above it has closed.
TEST(MessageBoxTest, CallsGoOnWhileBoxesAreOpenAndEachTextIsOpenOnce) {
  ShownBoxes Shown;
  BoxDeadline Rescue(20000);
  int Order = 0;
  BoxCall First("Error : first", Order), Again("Error : first", Order),
      Second("Error : second", Order);
  std::atomic<bool> Calling{false}, Called{false}, Stop{false};
  std::atomic<int> Calls{0};
  TTestThread Logger([&](TTestThread& Self) {
    Calling = true;
    Self.Synchronize([&] { ++Calls; });
    Called = true;
    for (int i = 0; i < 100000 && !Stop; ++i) Self.Synchronize([&] { ++Calls; });
  });
  for (TTestThread* T : {&First.Thread, &Again.Thread, &Second.Thread, &Logger}) T->Start();
  // The main thread does not handle messages yet: the four calls wait in the queue together.
  EXPECT_TRUE(WaitOffMain(
      [&] { return First.Calling && Again.Calling && Second.Calling && Calling; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::atomic<bool> Checked{false};
  std::vector<std::string> Open;  // the two boxes, the lower one first
  TTestThread Checker([&](TTestThread& Self) {
    // No call of this thread's own until the queued ones have run: one would wake the
    // main thread for them.
    EXPECT_TRUE(WaitOffMain([&] { return Called.load(); }, 5000))
        << "a call queued behind a box waits until the box closes";
    EXPECT_TRUE(WaitOffMain([&] { return First.Result == mrNone || Again.Result == mrNone; }, 5000))
        << "the second box with the same text was not refused at once";
    std::vector<std::string> Now;
    const auto OpenNow = [&] {
      Self.Synchronize([&] { Now = vcl_testing::OpenBoxes(); });
      return Now;
    };
    EXPECT_TRUE(WaitOffMain([&] { return OpenNow().size() >= 2; }, 5000));
    Open = OpenNow();
    std::vector<std::string> Sorted = Open;
    std::sort(Sorted.begin(), Sorted.end());
    EXPECT_EQ(Sorted, std::vector<std::string>({"Error : first", "Error : second"}));
    const int Before = Calls;
    EXPECT_TRUE(WaitOffMain([&] { return Calls >= Before + 20; }, 5000))
        << "no calls run while the boxes are open";
    if (Open.size() != 2) return;
    // The lower box first: it goes from the screen, its call waits for the box above.
    bool Closed = false;
    Self.Synchronize([&] { Closed = vcl_testing::CloseBox(Open[0]); });
    EXPECT_TRUE(Closed);
    EXPECT_EQ(OpenNow(), std::vector<std::string>({Open[1]}));
    Self.Synchronize([&] { Closed = vcl_testing::CloseBox(Open[1]); });
    EXPECT_TRUE(Closed);
    EXPECT_TRUE(
        WaitOffMain([&] { return First.Returned && Again.Returned && Second.Returned; }, 5000));
    EXPECT_TRUE(OpenNow().empty());
    Checked = true;
  });
  Checker.Start();
  EXPECT_TRUE(PumpUntil([&] { return Checked.load(); }, 30000));
  Stop = true;
  EXPECT_TRUE(PumpUntil([] { return TThread::RunningCount() == 0; }, 10000));
  EXPECT_FALSE(Rescue.Expired);

  ASSERT_EQ(Open.size(), 2u);
  BoxCall* const Lower = Open[0] == Second.Text ? &Second : First.Result == mrOk ? &First : &Again;
  BoxCall* const Upper = Lower == &Second ? (First.Result == mrOk ? &First : &Again) : &Second;
  EXPECT_EQ(Lower->Result, mrOk);
  EXPECT_EQ(Upper->Result, mrOk);
  EXPECT_GT(Lower->ReturnedAs, Upper->ReturnedAs);
  EXPECT_EQ((First.Result == mrNone) + (Again.Result == mrNone), 1);
}

// A box with the text of one that is open returns mrNone at once, on the main thread as
// from other threads; once that box has closed, the text opens a box again. The result
// is the button pressed.
TEST(MessageBoxTest, ATextOpensAgainOnceItsBoxHasClosed) {
  ShownBoxes Shown;
  BoxDeadline Rescue(10000);
  std::vector<std::vector<std::string>> Seen;
  std::vector<std::string> Titles;  // the toolkit's titles for each kind, and nothing added
  std::vector<int> Refused;
  const TMsgDlgBtn Press[] = {mbOK, mbOK, mbNo};
  size_t Round = 0;
  TTimer User(nullptr);  // fires inside the box's event loop
  User.SetInterval(5);
  User.OnTimer = [&](TObject*) {
    const auto Open = vcl_testing::OpenBoxes();
    if (Open.empty() || Round >= std::size(Press)) return;
    Seen.push_back(Open);
    for (QWidget* W : QApplication::topLevelWidgets())
      if (auto* Box = qobject_cast<QMessageBox*>(W); Box != nullptr && Box->isVisible())
        Titles.push_back(Box->windowTitle().toStdString());
    Refused.push_back(MessageDlg(Open.back(), mtWarning, mbOK, 0));
    EXPECT_FALSE(vcl_testing::CloseBox(Open.back(), mbRetry));  // it has no such button
    EXPECT_TRUE(vcl_testing::CloseBox(Open.back(), Press[Round++]));
  };
  const int Results[] = {MessageDlg("Disk full", mtError, mbOK, 0),
                         MessageDlg("Disk full", mtError, mbOK, 0),
                         MessageDlg("Disk full?", mtConfirmation, mbYes | mbNo, 0)};
  EXPECT_EQ(std::vector<int>(std::begin(Results), std::end(Results)),
            std::vector<int>({mrOk, mrOk, mrNo}));
  using Texts = std::vector<std::string>;
  EXPECT_EQ(Seen, std::vector<Texts>({{"Disk full"}, {"Disk full"}, {"Disk full?"}}));
  EXPECT_EQ(Refused, std::vector<int>({mrNone, mrNone, mrNone}));
  EXPECT_EQ(Titles, Texts({"Error", "Error", "Confirm"}));
  EXPECT_TRUE(vcl_testing::OpenBoxes().empty());
  EXPECT_FALSE(vcl_testing::CloseBox("Disk full"));
  EXPECT_FALSE(Rescue.Expired);
}

// ---- Line writer --------------------------------------------------------------------------

// A pipe whose read end the test reads when it chooses.
class TestPipe {
 public:
  explicit TestPipe(int Capacity = 0) {
    int Fds[2];
    if (pipe2(Fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Read_ = Fds[0];
    Write_ = Fds[1];
    if (Capacity > 0) fcntl(Write_, F_SETPIPE_SZ, Capacity);
  }
  ~TestPipe() {
    CloseRead();
    close(Write_);
  }
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;
  int WriteEnd() const { return Write_; }
  void CloseRead() {
    if (Read_ >= 0) close(Read_);
    Read_ = -1;
  }
  // Reads until the text read so far ends with End, or Milliseconds pass.
  std::string ReadUntil(const std::string& End, int Milliseconds) {
    return Read([&](const std::string& Text) { return Text.ends_with(End); }, Milliseconds);
  }
  // Reads until Done(the text read so far), or Milliseconds pass.
  std::string Read(const std::function<bool(const std::string&)>& Done, int Milliseconds) {
    const auto Deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
    std::string Text;
    while (!Done(Text) && Clock::now() < Deadline) {
      pollfd P{Read_, POLLIN, 0};
      if (poll(&P, 1, 10) != 1) continue;
      char Buffer[65536];
      const ssize_t N = read(Read_, Buffer, sizeof Buffer);
      if (N <= 0) break;
      Text.append(Buffer, static_cast<std::size_t>(N));
    }
    return Text;
  }

 private:
  int Read_ = -1, Write_ = -1;
};

std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> Lines;
  std::size_t From = 0;
  for (std::size_t End; (End = Text.find('\n', From)) != std::string::npos; From = End + 1)
    Lines.push_back(Text.substr(From, End - From));
  return Lines;
}

// How far lines "line 0", "line 1", ... go, each run of dropped ones in its place told by
// "N test lines dropped"; Wrong: the first line that is neither the next nor a notice.
struct Accounted {
  int Next = 0, Notices = 0;
  std::string Wrong;
};
Accounted Account(const std::vector<std::string>& Lines) {
  Accounted A;
  for (const std::string& Line : Lines) {
    int Dropped = 0, Used = 0;
    if (std::sscanf(Line.c_str(), "%d test lines dropped%n", &Dropped, &Used) == 1 &&
        Used == static_cast<int>(Line.size()) && Dropped > 0) {
      A.Next += Dropped;
      ++A.Notices;
    } else if (Line == "line " + std::to_string(A.Next)) {
      ++A.Next;
    } else {
      A.Wrong = Line;
      break;
    }
  }
  return A;
}

// A reader that stops holds up no one: lines that find the queue full are dropped, and
// once the reader reads again the notice takes their place, without waiting for a line
// after it.
TEST(LineWriterTest, LinesThatFindNoRoomAreDroppedAndCountedInTheirPlace) {
  TestPipe Pipe(4096);         // a page: the smallest pipe there is
  constexpr int Count = 3000;  // 27 KiB: more than the pipe and the queue hold
  TLineWriter Writer(Pipe.WriteEnd(), "pipe", "test lines", 4096);
  for (int i = 0; i < Count; ++i) Writer.Add("line " + std::to_string(i));
  EXPECT_FALSE(Writer.Flush(0));
  const auto AllAccounted = [&](const std::string& T) {
    const Accounted A = Account(SplitLines(T));
    return A.Next >= Count || !A.Wrong.empty();
  };
  std::string Text = Pipe.Read(AllAccounted, 10000);
  Writer.Add("last");
  Text += Pipe.ReadUntil("last\n", 10000);
  std::vector<std::string> Lines = SplitLines(Text);
  ASSERT_FALSE(Lines.empty());
  EXPECT_EQ(Lines.back(), "last");
  Lines.pop_back();
  const Accounted A = Account(Lines);
  EXPECT_EQ(A.Wrong, "");
  EXPECT_EQ(A.Next, Count);
  EXPECT_GE(A.Notices, 1);
  EXPECT_TRUE(Writer.Flush(10000));
}

// Lines from several threads at once: none lost while the queue has room, each thread's
// in its order.
TEST(LineWriterTest, LinesFromManyThreadsKeepEachThreadsOrder) {
  TestPipe Pipe;
  constexpr int Threads = 4, Each = 5000;
  std::string Text;
  std::thread Reader([&] { Text = Pipe.ReadUntil("end\n", 30000); });
  {
    TLineWriter Writer(Pipe.WriteEnd(), "pipe", "test lines");
    std::vector<std::thread> Adders;
    for (int t = 0; t < Threads; ++t)
      Adders.emplace_back([&Writer, t] {
        for (int i = 0; i < Each; ++i) Writer.Add(std::to_string(t) + " " + std::to_string(i));
      });
    for (std::thread& A : Adders) A.join();
    Writer.Add("end");
    EXPECT_TRUE(Writer.Flush(30000));
  }
  Reader.join();
  std::vector<int> Next(Threads, 0);
  const std::vector<std::string> Lines = SplitLines(Text);
  ASSERT_EQ(Lines.size(), static_cast<std::size_t>(Threads * Each + 1));
  for (std::size_t i = 0; i + 1 < Lines.size(); ++i) {
    int T = -1, N = -1;
    ASSERT_EQ(std::sscanf(Lines[i].c_str(), "%d %d", &T, &N), 2) << Lines[i];
    ASSERT_TRUE(T >= 0 && T < Threads) << Lines[i];
    EXPECT_EQ(N, Next[T]++) << Lines[i];
  }
}

// A reader that goes away: said once on standard error, and nothing ends, even with
// SIGPIPE at its default action (which ends the process).
TEST(LineWriterTest, AClosedPipeIsSaidOnceAndLaterLinesAreLetGo) {
  struct sigaction Default {
  }, Saved{};
  Default.sa_handler = SIG_DFL;
  sigemptyset(&Default.sa_mask);
  sigaction(SIGPIPE, &Default, &Saved);
  TestPipe Pipe;
  std::string First;
  const std::string Said = CaptureStderr([&] {
    TLineWriter Writer(Pipe.WriteEnd(), "pipe", "test lines");
    Writer.Add("first");
    First = Pipe.ReadUntil("\n", 10000);
    Pipe.CloseRead();
    Writer.Add("second");
    EXPECT_TRUE(Writer.Flush(10000));
    Writer.Add("third");
    EXPECT_TRUE(Writer.Flush(10000));
  });
  sigaction(SIGPIPE, &Saved, nullptr);
  EXPECT_EQ(First, "first\n");
  EXPECT_EQ(Said, "vcl_test: pipe is closed: test lines are no longer written there\n");
}

// Close waits for a write that cannot end only for its time; the thread left behind still
// writes what was queued before Close once the reader reads, and nothing added after.
TEST(LineWriterTest, CloseGivesUpOnAStuckWriteInItsTime) {
  TestPipe Pipe(4096);
  const std::string Line(99, 'x');
  constexpr int Count = 100;  // 10,000 bytes: the pipe holds 4096
  auto Writer = std::make_unique<TLineWriter>(Pipe.WriteEnd(), "pipe", "test lines");
  for (int i = 0; i < Count; ++i) Writer->Add(Line);
  EXPECT_FALSE(Writer->Flush(50));
  const auto Start = Clock::now();
  Writer->Close(200);
  const double Waited = std::chrono::duration<double>(Clock::now() - Start).count();
  Writer->Add("after");
  Writer.reset();
  EXPECT_LT(Waited, 5.0);
  const std::size_t Queued = Count * (Line.size() + 1);
  const std::string Text =
      Pipe.Read([&](const std::string& T) { return T.size() >= Queued; }, 10000);
  EXPECT_EQ(Text.size(), Queued);
  EXPECT_EQ(Pipe.ReadUntil("after\n", 200), "");
}

TEST_F(FormTest, ExceptionInAnEventHandlerIsReported) {
  Form->Get<TCheckBox>("CB_Debug")->OnClick = [](TObject*) {
    throw std::runtime_error("handler failed");
  };
  const std::string Text =
      CaptureStderr([&] { Form->Get<TCheckBox>("CB_Debug")->SetChecked(false); });
  EXPECT_EQ(Text, "handler failed\n");
}

// ---- Application -------------------------------------------------------------------------

// Sets environment variables for the scope of a test, and puts them back.
class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(std::vector<std::string> Names) : Names_(std::move(Names)) {
    for (const std::string& N : Names_) {
      const char* V = std::getenv(N.c_str());
      Saved_.emplace_back(V != nullptr, V ? V : "");
    }
  }
  ~EnvironmentGuard() {
    for (std::size_t i = 0; i < Names_.size(); ++i)
      Set(Names_[i], Saved_[i].first ? Saved_[i].second.c_str() : nullptr);
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;
  static void Set(const std::string& Name, const char* Value) {
    if (Value) {
      setenv(Name.c_str(), Value, 1);
    } else {
      unsetenv(Name.c_str());
    }
  }

 private:
  std::vector<std::string> Names_;
  std::vector<std::pair<bool, std::string>> Saved_;
};

TEST(ApplicationTest, HeadlessWhenAskedOrWithoutADisplay) {
  EnvironmentGuard Guard({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  const struct {
    bool Asked;
    const char* Display;
    const char* Wayland;
    const char* Platform;
    bool Headless;
  } Cases[] = {
      {false, ":0", nullptr, nullptr, false},        {true, ":0", nullptr, nullptr, true},
      {false, nullptr, nullptr, nullptr, true},      {false, "", "", nullptr, true},
      {false, nullptr, "wayland-0", nullptr, false}, {false, ":0", nullptr, "offscreen", true},
      {false, ":0", nullptr, "xcb", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(testing::Message() << Case.Asked << " " << (Case.Display ? Case.Display : "-")
                                    << " " << (Case.Wayland ? Case.Wayland : "-") << " "
                                    << (Case.Platform ? Case.Platform : "-"));
    EnvironmentGuard::Set("DISPLAY", Case.Display);
    EnvironmentGuard::Set("WAYLAND_DISPLAY", Case.Wayland);
    EnvironmentGuard::Set("QT_QPA_PLATFORM", Case.Platform);
    TApplication Fresh;  // not initialised: decides from what it is told now
    Fresh.SetHeadless(Case.Asked);
    EXPECT_EQ(Fresh.Headless(), Case.Headless);
  }
}

// The windows' icon is drawn from SVG text at the sizes desktops ask for, and a form
// shows it; text that is no image leaves none.
TEST_F(FormTest, IconIsDrawnFromSvgTextAtEachSize) {
  // Left half red, right half blue: what is drawn is this image, not a stand-in.
  const std::string Svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8' viewBox='0 0 8 8'>"
      "<rect width='4' height='8' fill='#ff0000'/>"
      "<rect x='4' width='4' height='8' fill='#0000ff'/></svg>";
  Application->SetIcon(Svg);
  const QIcon Icon = FormWidget()->windowIcon();
  ASSERT_FALSE(Icon.isNull());
  for (const int Size : {16, 32, 256}) {
    SCOPED_TRACE(Size);
    EXPECT_TRUE(Icon.availableSizes().contains(QSize(Size, Size)));
    const QImage Image = Icon.pixmap(QSize(Size, Size)).toImage();
    ASSERT_EQ(Image.size(), QSize(Size, Size));
    EXPECT_EQ(Image.pixelColor(Size / 4, Size / 2), QColor(255, 0, 0));
    EXPECT_EQ(Image.pixelColor(3 * Size / 4, Size / 2), QColor(0, 0, 255));
  }
  Application->SetIcon("not an image");
  EXPECT_TRUE(FormWidget()->windowIcon().isNull());
}

// ---- What tests and tools see of the windows -----------------------------------------------

// The focus order that tests read is the one Tab follows (TabMovesFocusInTabOrderAcrossPanels):
// one round from the control that has the focus, of the controls that can take it now, and
// any other widget that Tab would stop at.
TEST_F(FormTest, FocusOrderNamesTheStopsOfTabFromTheFocusedControl) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(vcl_testing::FocusOrder(*Form),
            (Names{"ED_Address", "ED_RemotePort", "CB_Debug", "Memo1"}));
  ShowForm();
  FormWidget()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(FormWidget()));
  Form->WidgetOf("CB_Debug")->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == Form->WidgetOf("CB_Debug"); }));
  EXPECT_EQ(vcl_testing::FocusOrder(*Form),
            (Names{"CB_Debug", "Memo1", "ED_Address", "ED_RemotePort"}));

  Form->Get<TPanel>("Panel2")->SetVisible(false);  // the memo with it
  EXPECT_EQ(vcl_testing::FocusOrder(*Form), (Names{"CB_Debug", "ED_Address", "ED_RemotePort"}));
  Form->Get<TPanel>("Panel2")->SetVisible(true);
  Form->WidgetOf("ED_RemotePort")->setEnabled(false);
  EXPECT_EQ(vcl_testing::FocusOrder(*Form), (Names{"CB_Debug", "Memo1", "ED_Address"}));
  Form->WidgetOf("ED_RemotePort")->setEnabled(true);

  auto* Stray = new QLineEdit(Form->WidgetOf("Panel1"));  // Qt's, no control of the form
  Stray->show();
  const Names Order = vcl_testing::FocusOrder(*Form);
  EXPECT_EQ(std::count(Order.begin(), Order.end(), "(QLineEdit)"), 1)
      << testing::PrintToString(Order);
  EXPECT_EQ(Order.size(), 5u);
  delete Stray;
}

// The images that tools save are what the controls draw: a control alone, and the form
// inside a drawn frame of its outer size whose caption bar holds the icon and caption.
TEST_F(FormTest, ImagesOfAControlAndOfTheFramedWindowAreWhatIsDrawn) {
  test_support::TempDir Dir("vcl-test");
  const auto Rgb = [](const QImage& Image) { return Image.convertToFormat(QImage::Format_RGB32); };
  ASSERT_TRUE(vcl_testing::SaveImage(*Form->Get<TControl>("Panel1"), Dir.PathOf("panel.png")));
  const QImage Panel(QString::fromStdString(Dir.PathOf("panel.png")));
  EXPECT_EQ(Panel.size(), QSize(381, 93));
  EXPECT_EQ(Rgb(Panel), Rgb(Form->WidgetOf("Panel1")->grab().toImage()));
  EXPECT_FALSE(vcl_testing::SaveImage(*Form, Dir.PathOf("no-such-folder/form.png")));

  const std::string Svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8' viewBox='0 0 8 8'>"
      "<rect width='4' height='8' fill='#ff0000'/>"
      "<rect x='4' width='4' height='8' fill='#0000ff'/></svg>";
  const QColor Bar(0x3a, 0x6e, 0xa5);
  const int Border = FrameWidth / 2, Caption = FrameHeight - Border;
  const struct {
    const char* What;
    std::string Icon;
    int TextLeft;  // where the caption begins
  } Cases[] = {{"with an icon", Svg, Border + 4 + 16 + 4}, {"without", "not an image", Border + 4}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Application->SetIcon(Case.Icon);
    ASSERT_TRUE(vcl_testing::SaveWindowImage(*Form, Dir.PathOf("window.png")));
    const QImage Window = Rgb(QImage(QString::fromStdString(Dir.PathOf("window.png"))));
    ASSERT_EQ(Window.size(), QSize(Form->Width(), Form->Height()));
    EXPECT_EQ(Window.copy(Border, Caption, Form->ClientWidth(), Form->ClientHeight()),
              Rgb(FormWidget()->grab().toImage()));
    EXPECT_EQ(Window.pixelColor(Border / 2, Form->Height() - 1), Bar);  // the frame
    const bool Icon = !Case.Icon.rfind("<svg", 0);
    if (Icon) {
      EXPECT_EQ(Window.pixelColor(Border + 4 + 4, Caption / 2), QColor(255, 0, 0));
      EXPECT_EQ(Window.pixelColor(Border + 4 + 12, Caption / 2), QColor(0, 0, 255));
    }
    int Text = 0, Before = 0, Coloured = 0;
    for (int Y = 0; Y < Caption; ++Y) {
      for (int X = Border; X < Window.width(); ++X) {
        const QColor C = Window.pixelColor(X, Y);
        if (C == Qt::white) ++(X < Case.TextLeft ? Before : Text);
        if (C == QColor(255, 0, 0) || C == QColor(0, 0, 255)) ++Coloured;
      }
    }
    EXPECT_GT(Text, 0);
    EXPECT_EQ(Before, 0);
    EXPECT_EQ(Coloured, Icon ? 16 * 16 : 0);
  }
}

// ---- Closing and Run ---------------------------------------------------------------------

TEST_F(FormTest, CloseRunsOnCloseAndHidesUnlessRefused) {
  ShowForm();
  Form->CloseAction = caNone;
  Form->Close();
  EXPECT_EQ(Form->Closes, 1);
  EXPECT_TRUE(Form->Visible());
  EXPECT_TRUE(FormWidget()->isVisible());

  Form->CloseAction = caHide;
  FormWidget()->close();  // as the window manager asks
  EXPECT_EQ(Form->Closes, 2);
  EXPECT_FALSE(Form->Visible());
  EXPECT_FALSE(FormWidget()->isVisible());
  EXPECT_TRUE(Application->Terminated());  // it was the main form
}

// Run ends the application, so each of these runs in a child process of its own. The
// child exits with 0 when everything it checks holds, else prints what failed. Run
// deletes the forms, so what the form saw is kept outside it.
struct RunRecord {
  int Closes = 0, Ticks = 0;
  bool Destroyed = false;
};

class TRunForm : public TForm {
 public:
  explicit TRunForm(TComponent* Owner) : TForm(Owner) {
    RegisterEvent("Create", [](TObject*) {
      if (OnCreateDo) OnCreateDo();
    });
    RegisterCloseEvent("Close", [this](TObject*, TCloseAction& Action) {
      ++Record->Closes;
      Action = Record->Closes <= Refusals ? caNone : caHide;
    });
    RegisterEvent("Tick", [this](TObject*) {
      ++Record->Ticks;
      if (OnTickDo) OnTickDo();
    });
    Build({{.Name = "Frm_Run",
            .Kind = ckForm,
            .Width = 200,
            .Height = 100,
            .OnCreate = "Create",
            .OnClose = "Close"},
           {.Name = "Tick", .Kind = ckTimer, .Interval = 5, .OnTimer = "Tick"}});
  }
  ~TRunForm() override { Record->Destroyed = true; }

  static RunRecord* Record;
  static std::function<void()> OnCreateDo;
  std::function<void()> OnTickDo;
  int Refusals = 0;
};
RunRecord* TRunForm::Record = nullptr;
std::function<void()> TRunForm::OnCreateDo;

[[noreturn]] void ExitChecked(const std::vector<std::string>& Failures) {
  for (const std::string& F : Failures) std::fprintf(stderr, "FAILED: %s\n", F.c_str());
  std::fflush(stderr);
  std::exit(Failures.empty() ? 0 : 1);
}

#define CHILD_CHECK(Failures, Cond)           \
  do {                                        \
    if (!(Cond)) (Failures).push_back(#Cond); \
  } while (0)

class RunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void TerminateInOnCreate() {
  std::vector<std::string> Failures;
  RunRecord Rec;
  TRunForm::Record = &Rec;
  TRunForm::OnCreateDo = [] { Application->Terminate(); };
  TRunForm* Form = nullptr;
  Application->CreateForm(Form);
  Application->Run();
  CHILD_CHECK(Failures, Rec.Ticks == 0);  // no message was handled
  CHILD_CHECK(Failures, Rec.Closes == 0);
  CHILD_CHECK(Failures, Rec.Destroyed);
  CHILD_CHECK(Failures, Application->MainForm() == nullptr);
  ExitChecked(Failures);
}

TEST_F(RunTest, TerminateInOnCreateEndsRunAtOnce) {
  EXPECT_EXIT(TerminateInOnCreate(), ::testing::ExitedWithCode(0), "");
}

// An exception that escapes OnCreate shows the error box with its message; CreateForm
// returns the form, and Run handles its messages as after any start.
void ThrowInOnCreate(bool OutOfMemory) {
  std::vector<std::string> Failures;
  RunRecord Rec;
  TRunForm::Record = &Rec;
  TRunForm::OnCreateDo = [OutOfMemory] {
    if (OutOfMemory) throw std::bad_alloc();
    throw std::runtime_error("Disk on fire");
  };
  TRunForm* Form = nullptr;
  Application->CreateForm(Form);
  CHILD_CHECK(Failures, Form != nullptr && Application->MainForm() == Form);
  CHILD_CHECK(Failures, !Application->Terminated());
  Form->OnTickDo = [Form, &Rec] {
    if (Rec.Ticks == 3) Form->Close();
  };
  Application->Run();
  CHILD_CHECK(Failures, Rec.Ticks == 3);
  CHILD_CHECK(Failures, Rec.Closes == 1);
  CHILD_CHECK(Failures, Rec.Destroyed);
  ExitChecked(Failures);
}

TEST_F(RunTest, ExceptionInOnCreateShowsTheErrorBoxAndTheFormRuns) {
  EXPECT_EXIT(ThrowInOnCreate(false), ::testing::ExitedWithCode(0), "(^|\n)Disk on fire\n$");
  EXPECT_EXIT(ThrowInOnCreate(true), ::testing::ExitedWithCode(0), "(^|\n)Out of memory\n$");
}

void CloseTheMainForm() {
  std::vector<std::string> Failures;
  RunRecord Rec;
  TRunForm::Record = &Rec;
  TRunForm* Form = nullptr;
  Application->CreateForm(Form);
  Form->Refusals = 1;
  Form->OnTickDo = [Form, &Rec] {
    if (Rec.Ticks <= 2) Form->Close();  // the first close is refused
  };
  Application->Run();
  CHILD_CHECK(Failures, Rec.Closes == 2);
  CHILD_CHECK(Failures, Rec.Ticks == 2);
  CHILD_CHECK(Failures, Rec.Destroyed);
  CHILD_CHECK(Failures, Application->Terminated());
  ExitChecked(Failures);
}

TEST_F(RunTest, ClosingTheMainFormEndsRunUnlessRefused) {
  EXPECT_EXIT(CloseTheMainForm(), ::testing::ExitedWithCode(0), "");
}

void SendTerminationSignal(int Signal) {
  std::vector<std::string> Failures;
  RunRecord Rec;
  TRunForm::Record = &Rec;
  TRunForm* Form = nullptr;
  Application->CreateForm(Form);
  bool Sent = false;
  Form->OnTickDo = [&Sent, Signal] {
    if (Sent) return;
    Sent = true;
    // From another thread, as a signal comes at any time.
    std::thread([Signal] { kill(getpid(), Signal); }).detach();
  };
  Application->Run();
  CHILD_CHECK(Failures, Rec.Closes == 1);
  CHILD_CHECK(Failures, Rec.Destroyed);
  CHILD_CHECK(Failures, Application->Terminated());
  ExitChecked(Failures);
}

TEST_F(RunTest, TerminationSignalClosesTheMainFormOnce) {
  for (int Signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(Signal);
    EXPECT_EXIT(SendTerminationSignal(Signal), ::testing::ExitedWithCode(0), "");
  }
}

// One signal closes the main form at once while boxes are open: boxes that threads' calls
// opened in Run, with more such calls queued behind them, or a box that OnCreate opened
// before Run. Every open box closes with mrCancel, the calls still queued return without
// running, and no box opens after the signal.
void SignalWithBoxesOpen(bool InOnCreate) {
  alarm(30);  // should the signal not end it, the child ends all the same, and fails
  std::vector<std::string> Failures;
  vcl_testing::SetShowBoxesHeadless(true);
  RunRecord Rec;
  TRunForm::Record = &Rec;
  constexpr int Threads = 6, OpenBeforeTheSignal = 1;
  int Order = 0;
  std::vector<std::unique_ptr<BoxCall>> Calls;
  for (int i = 0; i < Threads; ++i)
    Calls.push_back(std::make_unique<BoxCall>("Error : relay " + std::to_string(i), Order));
  TRunForm* Form = nullptr;
  bool Sent = false;
  const auto SignalOnceOpen = [&](size_t Boxes) {
    if (Sent || vcl_testing::OpenBoxes().size() < Boxes) return;
    Sent = true;
    std::thread([] { kill(getpid(), SIGTERM); }).detach();
  };
  int AtStart = -1, AfterTheSignal = -1;
  TRunForm::OnCreateDo = [&] {
    if (!InOnCreate) return;
    Form->OnTickDo = [&] { SignalOnceOpen(1); };  // the timer runs in the box's loop
    AtStart = MessageDlg("Error : at start", mtError, mbOK, 0);
    AfterTheSignal = MessageDlg("Error : after the signal", mtError, mbOK, 0);
  };
  Application->CreateForm(Form);
  if (!InOnCreate) {
    Form->OnTickDo = [&] {
      if (Rec.Ticks == 1) {
        for (auto& Call : Calls) Call->Thread.Start();
        // All of them wait in the queue before the main thread handles messages again.
        for (int i = 0; i < 2000; ++i) {
          bool All = true;
          for (auto& Call : Calls) All = All && Call->Calling;
          if (All) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      SignalOnceOpen(OpenBeforeTheSignal);
    };
  }
  Application->Run();
  CHILD_CHECK(Failures, Sent);
  CHILD_CHECK(Failures, Rec.Closes == 1);
  CHILD_CHECK(Failures, vcl_testing::OpenBoxes().empty());
  if (InOnCreate) {
    CHILD_CHECK(Failures, AtStart == mrCancel);
    CHILD_CHECK(Failures, AfterTheSignal == mrCancel);
    CHILD_CHECK(Failures, Rec.Ticks >= 1);
  } else {
    CHILD_CHECK(Failures, TThread::RunningCount() == 0);
    int Cancelled = 0, NotRun = 0;
    for (auto& Call : Calls) {
      Cancelled += Call->Result == mrCancel;
      NotRun += Call->Result == -1 && Call->Returned;
    }
    CHILD_CHECK(Failures, Cancelled >= OpenBeforeTheSignal);
    CHILD_CHECK(Failures, Cancelled + NotRun == Threads);
    CHILD_CHECK(Failures, Rec.Destroyed);
  }
  ExitChecked(Failures);
}

TEST_F(RunTest, ASignalClosesTheMainFormAndEveryOpenBoxAtOnce) {
  for (bool InOnCreate : {false, true}) {
    SCOPED_TRACE(InOnCreate ? "a box opened by OnCreate" : "boxes of threads in Run");
    EXPECT_EXIT(SignalWithBoxesOpen(InOnCreate), ::testing::ExitedWithCode(0), "");
  }
}

// Calls that wait when the application ends return without running; later ones return
// at once.
void EndWhileACallWaits() {
  std::vector<std::string> Failures;
  RunRecord Rec;
  TRunForm::Record = &Rec;
  TRunForm* Form = nullptr;
  Application->CreateForm(Form);
  std::atomic<bool> Ran{false};
  std::atomic<bool> Returned{false};
  std::atomic<bool> Queued{false};
  auto* Waiting = new TTestThread([&](TTestThread& Self) {
    Queued = true;
    Self.Synchronize([&] { Ran = true; });
    Returned = true;
  });
  Form->OnTickDo = [&] {
    if (Rec.Ticks != 1) return;
    Waiting->Start();
    // The main thread stays here, so the call cannot run before the end.
    for (int i = 0; i < 2000 && !Queued; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Form->Close();
  };
  Application->Run();
  CHILD_CHECK(Failures, Returned.load());
  CHILD_CHECK(Failures, !Ran.load());
  CHILD_CHECK(Failures, TThread::RunningCount() == 0);
  CHILD_CHECK(Failures, Rec.Destroyed);
  delete Waiting;

  bool Later = false;
  TTestThread After([&](TTestThread& Self) { Self.Synchronize([&] { Later = true; }); });
  After.Start();
  CHILD_CHECK(Failures, TThread::WaitForAll(10000));
  CHILD_CHECK(Failures, !Later);
  TTestThread Main([](TTestThread&) {});
  Main.Synchronize([&] { Later = true; });
  CHILD_CHECK(Failures, !Later);
  ExitChecked(Failures);
}

TEST_F(RunTest, MainThreadCallsStopWhenTheApplicationEnds) {
  EXPECT_EXIT(EndWhileACallWaits(), ::testing::ExitedWithCode(0), "");
}

// Run gives running threads a bounded time, then returns all the same and leaves the
// forms to the thread that may still use them.
void EndWithAThreadStillRunning() {
  std::vector<std::string> Failures;
  RunRecord Rec;
  TRunForm::Record = &Rec;
  TRunForm* Form = nullptr;
  Application->CreateForm(Form);
  std::atomic<bool> Release{false};
  auto* Stuck = new TTestThread([&](TTestThread&) {
    for (int i = 0; i < 30000 && !Release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Stuck->Start();
  Form->OnTickDo = [Form] { Form->Close(); };
  Application->Run();
  CHILD_CHECK(Failures, TThread::RunningCount() == 1);
  CHILD_CHECK(Failures, !Rec.Destroyed);
  CHILD_CHECK(Failures, Application->MainForm() == Form);
  Release = true;
  delete Stuck;
  CHILD_CHECK(Failures, TThread::RunningCount() == 0);
  delete Application;  // what Run left, before main would return
  Application = nullptr;
  CHILD_CHECK(Failures, Rec.Destroyed);
  ExitChecked(Failures);
}

TEST_F(RunTest, RunDoesNotWaitLongForAThreadThatKeepsRunning) {
  EXPECT_EXIT(EndWithAThreadStillRunning(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Qt is not built for the thread sanitizer: its raster painting hands work to its own
// thread pool and synchronises in ways the sanitizer cannot see, so allocations made and
// freed inside Qt look like races. Accesses from Qt's code are left out; everything this
// toolkit and the tests do is still checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vcl_testing::UseOffscreenDisplay();
  Application->SetHeadless(true);
  Application->Initialize();
  const int Result = RUN_ALL_TESTS();
  // Qt goes before main returns (Run would do it, but the tests never call Run).
  delete Application;
  Application = nullptr;
  return Result;
}
