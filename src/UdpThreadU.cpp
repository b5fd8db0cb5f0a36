// What every relay does: set-up of its client-facing socket and buffers, the start of
// its thread, the receive preamble, sending to a client, its end in the counters, and
// the services of the log and the error box.
#include "UdpThreadU.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <span>

#include "GameDatagram.h"
#include "UdpThreadU_testing.h"
#include "Un_Proxy.h"

using namespace vcl;
using namespace winsock;

namespace {
// Buffers still to be had before the one that cannot be (brelvo_testing); -1: no fault.
std::atomic<int> BuffersBeforeFault{-1};

// A relay's buffer of Size bytes, zero-filled if asked. Throws std::bad_alloc when it
// cannot be had.
std::unique_ptr<char[]> NewBuffer(std::int64_t Size, bool ZeroFilled) {
  int Left = BuffersBeforeFault.load();
  while (Left >= 0 && !BuffersBeforeFault.compare_exchange_weak(Left, Left - 1)) {
  }
  if (Left == 0) throw std::bad_alloc();
  const auto Bytes = static_cast<std::size_t>(Size);
  return std::unique_ptr<char[]>(ZeroFilled ? new char[Bytes]() : new char[Bytes]);
}
}  // namespace

void brelvo_testing::FailBufferAfter(int Count) { BuffersBeforeFault.store(Count); }

UdpThread::UdpThread(std::int32_t ClientFamily)
    : Family(ClientFamily), Traits(PeerAddress::Traits(ClientFamily)) {}

UdpThread::~UdpThread() { CloseSockets(); }

UdpThread::SetUpResult UdpThread::Launch(std::unique_ptr<UdpThread> Relay) {
  SetUpResult Result = Relay->Result;
  if (Relay->SetUpComplete) {
    try {
      Relay->Start();
      static_cast<void>(Relay.release());  // from here on the relay belongs to its own thread
      return Result;
    } catch (const std::exception&) {
      // No thread to be had: the relay fails like one whose sockets could not be made.
      Relay->AbandonSetUp();
      Result = SetUpResult{};
    }
  }
  return Result;  // a failed relay relays nothing; its sockets are already closed
}

// Undoes a set-up that completed but whose thread could not be started.
void UdpThread::AbandonSetUp() {
  Discard();
  WSASetLastError(WSAENOBUFS);
  ShowSocketError("Can't start relay thread");
}

void UdpThread::Discard() { CloseSockets(); }

void UdpThread::CloseSockets() {
  if (ClientSocket != INVALID_SOCKET) closesocket(ClientSocket);
  ClientSocket = INVALID_SOCKET;
}

bool UdpThread::SetUpClientSide(u_short ClientLocalPort) {
  ClientBindAddr = PeerAddress::Any(Family, ClientLocalPort);
  ClientSocket = socket(Family, SOCK_DGRAM, Traits.Protocol);
  if (Traits.Broadcast) {
    const std::int32_t Broadcast = 1;
    if (setsockopt(ClientSocket, SOL_SOCKET, SO_BROADCAST,
                   reinterpret_cast<const char*>(&Broadcast), sizeof Broadcast) == SOCKET_ERROR) {
      ShowSocketError("Setsockopt Error");
      CloseSockets();
      return false;
    }
  }
  // No stop here: the bind below fails on the missing socket and reports it too.
  if (ClientSocket == INVALID_SOCKET) ShowSocketError("Can't create socket");
  if (bind(ClientSocket, ClientBindAddr.Record(), PeerAddress::Length()) == SOCKET_ERROR) {
    ShowSocketError("Can\"t bind socket");
    CloseSockets();
    return false;
  }
  ReplySocket = ClientSocket;
  return true;
}

void UdpThread::MakeBuffers(bool ZeroFilled) {
  Buffer = NewBuffer(BufferSize, ZeroFilled);
  if (Traits.PrefixLength > 0) PrefixedBuffer = NewBuffer(BufferSize + Traits.PrefixLength, true);
}

void UdpThread::FinishSetUp(const PeerAddress* ClientSide) {
  // The creator learns the client-side address from this record, never from the relay
  // itself, which may have ended and released itself by the time the creator looks.
  int Length = PeerAddress::Length();
  if (ClientSide != nullptr) Result.ClientSideAddr = *ClientSide;
  Result.HaveClientSideAddr =
      ClientSide != nullptr ||
      getsockname(ClientSocket, Result.ClientSideAddr.Record(), &Length) != SOCKET_ERROR;
  Result.Running = true;
  SetFreeOnTerminate(true);
  SetUpComplete = true;
}

winsock::timeval UdpThread::WaitOf(std::chrono::microseconds Time) {
  const std::int64_t Micros = std::max<std::int64_t>(Time.count(), 0);
  winsock::timeval Wait{};
  Wait.tv_sec = static_cast<std::int32_t>(Micros / 1000000);
  Wait.tv_usec = static_cast<std::int32_t>(Micros % 1000000);
  return Wait;
}

int UdpThread::ReceiveFrom(SOCKET Socket, PeerAddress& Source, const char* FailureLine) {
  int SourceLength = PeerAddress::Length();
  const int Length = recvfrom(Socket, Buffer.get(), BufferSize, 0, Source.Record(), &SourceLength);
  if (Length != SOCKET_ERROR) return Length;
  if (WSAGetLastError() == WSAEWOULDBLOCK) return NothingWaits;
  Log(FailureLine);
  return ReceiveFailed;
}

// On IPX every datagram carries the socket's sequence number ahead of it (32-bit, least
// significant byte first, from 0, one more for each datagram sent): the game's DOS
// driver hands datagrams that piled up between two of its reads to the game in that
// order. Its Windows driver skips the four bytes.
void UdpThread::SendToClient(const PeerAddress& Client, int Length) {
  const char* Data = Buffer.get();
  if (Traits.PrefixLength > 0) Data = Prefixed(Length, IpxSequence++);
  if (sendto(ReplySocket, Data, Length, 0, Client.Record(), PeerAddress::Length()) == SOCKET_ERROR)
    ShowSocketError("Server Send Error");
}

bool UdpThread::SendToClient(const PeerAddress& Client, int Length, SharedClientSocket& Via) {
  const char* Data = Buffer.get();
  if (Traits.PrefixLength > 0) Data = Prefixed(Length, Via.NextIpxSequence());
  return Via.SendTo(Data, Length, Client);
}

// The first Length bytes of the receive buffer behind the IPX prefix; Length grows by it.
const char* UdpThread::Prefixed(int& Length, std::uint32_t Sequence) {
  GameDatagram::WriteIpxPrefix(std::span<char, GameDatagram::IpxPrefixLength>(
                                   PrefixedBuffer.get(), GameDatagram::IpxPrefixLength),
                               Sequence);
  std::memcpy(PrefixedBuffer.get() + GameDatagram::IpxPrefixLength, Buffer.get(),
              static_cast<size_t>(Length));
  Length += GameDatagram::IpxPrefixLength;
  return PrefixedBuffer.get();
}

bool SharedClientSocket::SendTo(const char* Data, int Length, const PeerAddress& To) {
  std::lock_guard<std::mutex> Hold(Lock_);
  return Socket_ != INVALID_SOCKET &&
         sendto(Socket_, Data, Length, 0, To.Record(), PeerAddress::Length()) != SOCKET_ERROR;
}

void SharedClientSocket::Close() {
  std::lock_guard<std::mutex> Hold(Lock_);
  if (Socket_ != INVALID_SOCKET) closesocket(Socket_);
  Socket_ = INVALID_SOCKET;
}

void UdpThread::CountEnd(bool WasConnection) {
  if (WasConnection) --ConnectionCount;
  if (ConnectionCount == 0) {
    PacketsFromClient = 0;
    PacketsFromServer = 0;
  }
}

void UdpThread::Log(const std::string& Text) {
  LogText = Text;
  Synchronize([this] {
    if (Frm_Brelvo != nullptr) Frm_Brelvo->AppendLog(LogText);
  });
}

// The relay waits until the box is closed. A box with the same text already open (this
// failure of another relay, or an earlier one's that has not been closed yet) is not
// opened again: the failure is a line of the log instead.
void UdpThread::ShowSocketError(const std::string& Message) {
  const int ErrorCode = WSAGetLastError();
  const std::string Text = "Error : " + Message + " WSAError : " + std::to_string(ErrorCode);
  Synchronize([&Text] {
    if (MessageDlg(Text, mtError, mbOK, 0) == mrNone && Frm_Brelvo != nullptr)
      Frm_Brelvo->AppendLog(Text);
  });
}

std::string UdpThread::IpxAddressText(const TSockAddr& Address) {
  return PeerAddress::IpxText(Address);
}
