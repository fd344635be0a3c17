// The address-information functions: the socket library's own, those of the
// IPv6 helper library "Wship6.dll", or a built-in IPv4-only emulation when the
// host has neither.
#pragma once

#include "platform/rtl/Modules.h"
#include "platform/winsock/WinSock2.h"

namespace vlk {

extern TGetAddrInfoWProc getaddrinfo;
extern TGetNameInfoWProc getnameinfo;
extern TFreeAddrInfoWProc freeaddrinfo;
// Optional functions of the same library; nothing calls them.
extern FARPROC InetPtonW, InetNtopW, GetAddrInfoExW, SetAddrInfoExW, FreeAddrInfoExW;
extern FARPROC WSASetSocketPeerTargetName, WSADeleteSocketPeerTargetName, WSAImpersonateSocketPeer,
    WSAQuerySocketSecurity, WSARevertImpersonation;

// Chooses the functions (loading the socket library first if needed).
void InitLibrary();
// Unloads the helper libraries and empties all the variables.
void CloseLibrary();
// True when the built-in emulation is in use.
bool UsingAddrInfoEmulation();

// The built-in emulation, with the contract of the host's functions.
int32_t VLK_WINAPI IdEmulatedGetAddrInfo(const char16_t* pNodeName, const char16_t* pServiceName,
                                         const ADDRINFOW* pHints, ADDRINFOW** ppResult);
int32_t VLK_WINAPI IdEmulatedGetNameInfo(const SOCKADDR* pSockaddr, int32_t SockaddrLength, char16_t* pNodeBuffer,
                                         DWORD NodeBufferSize, char16_t* pServiceBuffer, DWORD ServiceBufferSize,
                                         int32_t Flags);
void VLK_WINAPI IdEmulatedFreeAddrInfo(ADDRINFOW* pAddrInfo);

}  // namespace vlk
