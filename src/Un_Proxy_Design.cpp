// The main window as designed: every control with its kind, parent, alignment, position,
// size, caption, tab order and font. The toolkit builds the window from this table.
#include "Un_Proxy.h"

using namespace vcl;

// The description is laid out by hand, one component a paragraph, as a form file reads.
// clang-format off
const TFormDesign Frm_BrelvoDesign = {
    {.Name = "Frm_Brelvo", .Kind = ckForm, .Left = 430, .Top = 327, .Width = 389,
     .Height = 258, .Caption = "Brelvo", .Font = {.Name = "Arial", .Height = 13},
     .Position = poScreenCenter, .BorderStyle = bsSizeable, .OnCreate = "FormCreate",
     .OnClose = "FormClose"},

    {.Name = "Panel1", .Kind = ckPanel, .Parent = "Frm_Brelvo", .Align = alTop, .Left = 0,
     .Top = 0, .Width = 381, .Height = 93, .Caption = "", .TabOrder = 0,
     .BevelOuter = bvRaised},
    {.Name = "Label2", .Kind = ckLabel, .Parent = "Panel1", .Left = 12, .Top = 12,
     .Width = 78, .Height = 16, .Caption = "Quake Server"},
    {.Name = "Label1", .Kind = ckLabel, .Parent = "Panel1", .Left = 12, .Top = 40,
     .Width = 73, .Height = 16, .Caption = "Remote Port"},
    {.Name = "Label3", .Kind = ckLabel, .Parent = "Panel1", .Left = 12, .Top = 68,
     .Width = 72, .Height = 16, .Caption = "Connections"},
    {.Name = "Bevel1", .Kind = ckBevel, .Parent = "Panel1", .Left = 108, .Top = 66,
     .Width = 69, .Height = 21, .Shape = bsBox, .Style = bsLowered},
    {.Name = "Lbl_Connections", .Kind = ckLabel, .Parent = "Panel1", .Left = 116, .Top = 68,
     .Width = 7, .Height = 16, .Caption = "0"},
    {.Name = "ED_Address", .Kind = ckMaskEdit, .Parent = "Panel1", .Left = 108, .Top = 8,
     .Width = 153, .Height = 24, .Caption = "ED_Address", .TabOrder = 0, .EditMask = "",
     .MaxLength = 0},
    {.Name = "ED_RemotePort", .Kind = ckMaskEdit, .Parent = "Panel1", .Left = 108,
     .Top = 36, .Width = 69, .Height = 24, .Caption = "     ", .TabOrder = 1,
     .EditMask = "99999;1; ", .MaxLength = 5},
    {.Name = "CB_Debug", .Kind = ckCheckBox, .Parent = "Panel1", .Left = 304, .Top = 10,
     .Width = 65, .Height = 17, .Caption = "Debug", .TabOrder = 2, .Checked = true,
     .Alignment = taLeftJustify, .OnClick = "CB_DebugClick"},

    {.Name = "Panel2", .Kind = ckPanel, .Parent = "Frm_Brelvo", .Align = alClient, .Left = 0,
     .Top = 93, .Width = 381, .Height = 136, .Caption = "Panel2", .TabOrder = 1,
     .BevelOuter = bvRaised, .BorderWidth = 5},
    {.Name = "Memo1", .Kind = ckMemo, .Parent = "Panel2", .Align = alClient, .Left = 6,
     .Top = 6, .Width = 369, .Height = 90, .Caption = "", .TabOrder = 0,
     .Font = {.Name = "MS Sans Serif", .Height = 13, .Color = clBlack}, .ReadOnly = true,
     .ScrollBars = ssBoth, .WordWrap = true},
    {.Name = "Panel3", .Kind = ckPanel, .Parent = "Panel2", .Align = alBottom, .Left = 6,
     .Top = 101, .Width = 369, .Height = 29, .Caption = "Panel3", .TabOrder = 1,
     .BevelOuter = bvRaised, .BorderWidth = 2},
    {.Name = "StatusBar1", .Kind = ckStatusBar, .Parent = "Panel3", .Align = alClient,
     .Left = 3, .Top = 3, .Width = 363, .Height = 23,
     .Panels = {{.Text = "Packets from Server : 0", .Width = 185},
                {.Text = "Packets from Client : 0", .Width = 50}},
     .SimplePanel = false, .SizeGrip = false},
    {.Name = "Panel4", .Kind = ckPanel, .Parent = "Panel2", .Align = alBottom, .Left = 6,
     .Top = 96, .Width = 369, .Height = 5, .Caption = "", .BevelOuter = bvNone},

    {.Name = "Timer1", .Kind = ckTimer, .Parent = "Frm_Brelvo", .Enabled = true,
     .OnTimer = "Timer1Timer"},
};
// clang-format on
