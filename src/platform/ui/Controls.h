// The visual components a form is made of: font, the control base with its
// bounds, caption and visibility, and the label, button and progress bar.
// Every change is passed to the form, which passes it to the front end that
// draws it (an FLTK window or a terminal).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/rtl/Objects.h"
#include "platform/rtl/Strings.h"

namespace vlk {

using TColor = uint32_t;  // 0x00BBGGRR, or a system colour with the top byte set
constexpr TColor clBtnFace = 0xFF00000F;
constexpr TColor clWindowText = 0xFF000008;
constexpr uint8_t DEFAULT_CHARSET = 1;

using TNotifyEvent = std::function<void(TObject* Sender)>;

class TFont : public TPersistent {
 public:
  const String& Name() const { return FName; }
  void SetName(const String& value) { FName = value; }
  // Height in pixels; negative means the character height without the
  // internal leading, as stored in form descriptions.
  int32_t Height() const { return FHeight; }
  void SetHeight(int32_t value) { FHeight = value; }
  // Size in points at 96 pixels per inch.
  int32_t Size() const;
  void SetSize(int32_t value);
  TColor Color() const { return FColor; }
  void SetColor(TColor value) { FColor = value; }
  uint8_t Charset() const { return FCharset; }
  void SetCharset(uint8_t value) { FCharset = value; }
  void Assign(const TPersistent* Source) override;
  String ClassName() const override { return u"TFont"; }

 private:
  String FName = u"Tahoma";
  int32_t FHeight = -11;
  TColor FColor = clWindowText;
  uint8_t FCharset = DEFAULT_CHARSET;
};

class TForm;

class TControl : public TComponent {
 public:
  using TComponent::TComponent;

  int32_t Left() const { return FLeft; }
  int32_t Top() const { return FTop; }
  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  void SetLeft(int32_t value) { SetBounds(value, FTop, FWidth, FHeight); }
  void SetTop(int32_t value) { SetBounds(FLeft, value, FWidth, FHeight); }
  void SetWidth(int32_t value) { SetBounds(FLeft, FTop, value, FHeight); }
  void SetHeight(int32_t value) { SetBounds(FLeft, FTop, FWidth, value); }
  void SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight);

  bool Visible() const { return FVisible; }
  void SetVisible(bool value);
  const String& Caption() const { return FCaption; }
  void SetCaption(const String& value);
  int32_t TabOrder() const { return FTabOrder; }
  void SetTabOrder(int32_t value) { FTabOrder = value; }

  // The form that owns this control, if any.
  TForm* ParentForm() const;
  String ClassName() const override { return u"TControl"; }

 protected:
  // Tells the form (and so the front end) that something visible changed.
  void Changed();

 private:
  int32_t FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;
  bool FVisible = true;
  String FCaption;
  int32_t FTabOrder = -1;
};

class TLabel : public TControl {
 public:
  using TControl::TControl;
  String ClassName() const override { return u"TLabel"; }
};

class TButton : public TControl {
 public:
  using TControl::TControl;
  const TNotifyEvent& OnClick() const { return FOnClick; }
  void SetOnClick(TNotifyEvent handler) { FOnClick = std::move(handler); }
  // What a press of the button does: fires OnClick.
  virtual void Click();
  String ClassName() const override { return u"TButton"; }

 private:
  TNotifyEvent FOnClick;
};

// Position is kept within [Min, Max]: setting it outside stores the nearest
// bound, and narrowing the range pulls it in.
class TProgressBar : public TControl {
 public:
  using TControl::TControl;
  int32_t Min() const { return FMin; }
  int32_t Max() const { return FMax; }
  int32_t Position() const { return FPosition; }
  void SetMin(int32_t value);
  void SetMax(int32_t value);
  void SetPosition(int32_t value);
  String ClassName() const override { return u"TProgressBar"; }

 private:
  int32_t FMin = 0, FMax = 100, FPosition = 0;
};

}  // namespace vlk
