/*
 * Keeps fonts and controls consistent and reports changed controls to their form. The control
 * setters here store a value and call TControl::Changed, which finds the owning form and hands it
 * the control. Font changes are stored without any report.
 */
#include "platform/ui/Controls.h"

#include <cmath>

#include "platform/ui/Forms.h"

namespace vlk {

// A height of -11 gives 8.25, so 8 points; SetSize(8) gives 10.67, stored as -11 again.
int32_t TFont::Size() const {
  // Points at 96 pixels per inch, rounded like the classic runtime.
  return static_cast<int32_t>(std::lround(-static_cast<double>(FHeight) * 72.0 / 96.0));
}

void TFont::SetSize(int32_t value) {
  FHeight = -static_cast<int32_t>(std::lround(static_cast<double>(value) * 96.0 / 72.0));
}

void TFont::Assign(const TPersistent* Source) {
  if (auto* f = dynamic_cast<const TFont*>(Source)) {
    FName = f->FName;
    FHeight = f->FHeight;
    FColor = f->FColor;
    FCharset = f->FCharset;
    return;
  }
  TPersistent::Assign(Source);
}

void TControl::SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight) {
  if (ALeft == FLeft && ATop == FTop && AWidth == FWidth && AHeight == FHeight) return;
  FLeft = ALeft;
  FTop = ATop;
  FWidth = AWidth < 0 ? 0 : AWidth;
  FHeight = AHeight < 0 ? 0 : AHeight;
  Changed();
}

void TControl::SetVisible(bool value) {
  if (value == FVisible) return;
  FVisible = value;
  Changed();
}

void TControl::SetCaption(const String& value) {
  if (value == FCaption) return;
  FCaption = value;
  Changed();
}

TForm* TControl::ParentForm() const { return dynamic_cast<TForm*>(Owner()); }

void TControl::Changed() {
  // While a control is loading or being destroyed its state is incomplete, so the form hears
  // nothing.
  if (HasState(csLoading) || HasState(csDestroying)) return;
  if (TForm* f = ParentForm()) f->ControlChanged(*this);
}

void TButton::Click() {
  if (FOnClick) FOnClick(this);
}

void TProgressBar::SetMin(int32_t value) {
  FMin = value;
  // The other bound follows: SetMin(150) on 0..100 gives 150..150, and the position is then pulled
  // to 150.
  if (FMax < FMin) FMax = FMin;
  SetPosition(FPosition);
  Changed();
}

void TProgressBar::SetMax(int32_t value) {
  FMax = value;
  if (FMin > FMax) FMin = FMax;
  SetPosition(FPosition);
  Changed();
}

void TProgressBar::SetPosition(int32_t value) {
  if (value < FMin) value = FMin;
  if (value > FMax) value = FMax;
  if (value == FPosition) return;
  FPosition = value;
  Changed();
}

}  // namespace vlk
