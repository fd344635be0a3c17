// The component root of every network component: status reports and the
// work-progress brackets (BeginWork / DoWork / EndWork) that byte transfers
// use, with forwarding to an outer component through WorkTarget.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "core/IdBaseComponent.h"
#include "platform/rtl/Format.h"

namespace vlk {

enum TWorkMode { wmRead, wmWrite };

enum TIdStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted
};

using TIdStatusEvent = std::function<void(TObject* ASender, TIdStatus AStatus, const String& AStatusText)>;
using TWorkBeginEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode)>;

// The format template of each status, indexed by TIdStatus.
extern const std::array<String, 9> StatusTexts;

class TIdComponent : public TIdBaseComponent {
 public:
  explicit TIdComponent(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
  ~TIdComponent() override;

  // Takes the socket stack usage reference this component holds until it is
  // destroyed.
  void InitializeComponent() override;

  // Opens a progress bracket of AWorkMode; only the outermost one announces
  // itself (OnWorkBegin with its size; 0 when the total is unknown).
  virtual void BeginWork(TWorkMode AWorkMode, int64_t ASize = 0);
  // Adds ACount to the open bracket and reports the running total (OnWork);
  // ignored when no bracket of that mode is open.
  virtual void DoWork(TWorkMode AWorkMode, int64_t ACount);
  // Closes a bracket; the outermost one reports OnWorkEnd.
  virtual void EndWork(TWorkMode AWorkMode);

  TIdComponent* WorkTarget() const { return FWorkTarget; }
  // Progress of this component goes to AValue's brackets and events instead
  // of its own while set. Cleared when the target is destroyed.
  void SetWorkTarget(TIdComponent* AValue);

  const TIdStatusEvent& OnStatus() const { return FOnStatus; }
  void SetOnStatus(TIdStatusEvent AValue) { FOnStatus = std::move(AValue); }
  const TWorkEvent& OnWork() const { return FOnWork; }
  void SetOnWork(TWorkEvent AValue) { FOnWork = std::move(AValue); }
  const TWorkBeginEvent& OnWorkBegin() const { return FOnWorkBegin; }
  void SetOnWorkBegin(TWorkBeginEvent AValue) { FOnWorkBegin = std::move(AValue); }
  const TWorkEndEvent& OnWorkEnd() const { return FOnWorkEnd; }
  void SetOnWorkEnd(TWorkEndEvent AValue) { FOnWorkEnd = std::move(AValue); }

  String ClassName() const override { return u"TIdComponent"; }

 protected:
  // Fires OnStatus with the status's template; the form without arguments
  // fills the template's placeholder (if any) with an empty string.
  void ReportStatus(TIdStatus AStatus);
  void ReportStatus(TIdStatus AStatus, std::initializer_list<FormatArg> AArgs);

  void Notification(TComponent* AComponent, TOperation Operation) override;

  struct TWorkInfo {
    int64_t Count = 0;
    int64_t Max = 0;
    int32_t Level = 0;
  };

  TIdStatusEvent FOnStatus;
  TWorkEvent FOnWork;
  TWorkBeginEvent FOnWorkBegin;
  TWorkEndEvent FOnWorkEnd;
  std::array<TWorkInfo, 2> FWorkInfos{};
  TIdComponent* FWorkTarget = nullptr;

 private:
  bool FStackUsageHeld = false;
};

}  // namespace vlk
