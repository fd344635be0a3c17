/*
 * Passes connection events and data blocks along a linked chain of filters, each calling the next.
 * Sending runs from this link outwards and receiving runs back: with A linked to B, A then B
 * handle a sent block, B then A a received one, so paired transformations undo in reverse order.
 * Links are referenced, not owned.
 */
#include "core/IdIntercept.h"

#include "core/IdExceptionCore.h"
#include "core/IdResourceStringsCore.h"

namespace vlk {

void TIdConnectionIntercept::InitializeComponent() {
  TIdBaseComponent::InitializeComponent();
  FIsClient = true;
}

void TIdConnectionIntercept::Connect(TComponent* AConnection) {
  FConnection = AConnection;
  if (FOnConnect) FOnConnect(this);
  if (FIntercept != nullptr) FIntercept->Connect(AConnection);
}

void TIdConnectionIntercept::Disconnect() {
  if (FIntercept != nullptr) FIntercept->Disconnect();
  if (FOnDisconnect) FOnDisconnect(this);
  FConnection = nullptr;
}

void TIdConnectionIntercept::Receive(TIdBytes& VBuffer) {
  if (FIntercept != nullptr) FIntercept->Receive(VBuffer);
  if (FOnReceive) FOnReceive(this, VBuffer);
}

void TIdConnectionIntercept::Send(TIdBytes& VBuffer) {
  if (FOnSend) FOnSend(this, VBuffer);
  if (FIntercept != nullptr) FIntercept->Send(VBuffer);
}

void TIdConnectionIntercept::SetIntercept(TIdConnectionIntercept* AValue) {
  // The walk ends before anything changes, so a rejected link leaves the old chain intact. Null
  // skips the loop and just detaches.
  for (TIdConnectionIntercept* link = AValue; link != nullptr; link = link->FIntercept)
    if (link == this) throw EIdInterceptCircularLink(FormatInvariant(RSInterceptCircularLink, {ClassName()}));
  if (FIntercept != nullptr) RemoveFreeNotification(FIntercept);
  FIntercept = AValue;
  if (FIntercept != nullptr) FreeNotification(FIntercept);
}

void TIdConnectionIntercept::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent == FIntercept) FIntercept = nullptr;
  TIdBaseComponent::Notification(AComponent, Operation);
}

}  // namespace vlk
