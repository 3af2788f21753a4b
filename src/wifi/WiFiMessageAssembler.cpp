/*
 * Builds one device message from the chunks read on a connection and acts on it. The first chunk
 * must start with a header. TakeHeader checks that header, records whether the device is served,
 * checks its password through the connection guard and allocates the body. Later chunks are copied
 * in until the announced length is reached. Dispatch then checks the checksum and passes the
 * message to file reception, identification, named-file storage or EPO delivery. ResetMessage
 * clears the per-message state after each message or failure; lastAppend_ and idleLimitMs_ are
 * left alone and carry over between messages.
 */
#include "wifi/WiFiMessageAssembler.h"

#include <cstring>

#include "platform/FileSystem.h"
#include "wifi/WiFiEpoDelivery.h"
#include "wifi/WiFiFileReception.h"
#include "wire/WiFiBytes.h"

namespace orbitrace {

namespace {
// rrNotServed counts as NotServed; every other reason counts as BadPassword.
WiFiReject RejectMetric(uint8_t reason) {
  return reason == rrNotServed ? WiFiReject::NotServed : WiFiReject::BadPassword;
}

// NotStored is Undecided for the guard; Refused, and any value that falls out of the switch, is
// Mismatch.
CheckResult Judged(const DevicePasswordCheck& check) {
  switch (check.result) {
    case DevicePasswordCheck::Accepted:
      return CheckResult::Match;
    case DevicePasswordCheck::NotStored:
      return CheckResult::Undecided;
    case DevicePasswordCheck::Refused:
      break;
  }
  return CheckResult::Mismatch;
}
}  // namespace

WiFiMessageAssembler::WiFiMessageAssembler(const WiFiEnv& env) : env_(env) {
  // With expectedLength_ at zero, the first chunk is taken as a header.
  ResetMessage();
}

void WiFiMessageAssembler::ResetMessage() {
  expectedLength_ = 0;
  receivedLength_ = 0;
  serial_ = 0;
  data_.reset();
  password_.fill('\0');
}

bool WiFiMessageAssembler::DeviceConnRead(const char* chunk, size_t length) {
  if (expectedLength_ > 0) {
    // A chunk that runs past the announced length drops the whole message; for example, with 100
    // bytes expected and 90 received, a 20-byte chunk resets the message.
    if (length > expectedLength_ - receivedLength_) {
      ResetMessage();
      return false;
    }
    std::memcpy(data_.get() + receivedLength_, chunk, length);
    receivedLength_ += static_cast<uint32_t>(length);
  } else {
    // "FINISH" ends the exchange without counting a reject.
    if (length >= 6 && std::memcmp(chunk, "FINISH", 6) == 0) return false;
    if (length < kWiFiHeaderSize) {
      env_.context.metrics.CountWiFiReject(WiFiReject::Header);
      env_.Log(0, kLevelDVL, "Принято меньше размера заголовка");
      return false;
    }
    if (!TakeHeader(Bytes(chunk), length)) return false;
  }
  // This also holds straight after a header that announced no body or carried the whole body, so
  // such a message is dispatched at once.
  if (receivedLength_ == expectedLength_) {
    Dispatch();
    ResetMessage();
  }
  return true;
}

bool WiFiMessageAssembler::TakeHeader(const unsigned char* chunk, size_t length) {
  const WiFiHeader header = ParseWiFiHeader(chunk);
  const auto command = static_cast<uint8_t>(header.command & 0xFF);
  // The idle limit follows the command even when the rest of the header then fails its check.
  if (header.headerLength == kWiFiHeaderSize) idleLimitMs_ = IdleLimitForCommand(command);
  if (CheckWiFiHeader(header) != WiFiHeaderCheck::Ok) {
    env_.context.metrics.CountWiFiReject(WiFiReject::Header);
    env_.Log(0, kLevelDVL, "Ошибка в заголовке");
    return false;
  }
  const size_t carried = length - kWiFiHeaderSize;
  // Bytes past the announced total in the header's own chunk drop the message.
  if (carried > header.totalLength - kWiFiHeaderSize) {
    ResetMessage();
    return false;
  }
  expectedLength_ = header.totalLength - static_cast<uint32_t>(kWiFiHeaderSize);
  serial_ = header.serial;
  command_ = static_cast<int8_t>(command);
  rejectReason_ = rrNone;
  env_.context.metrics.CountWiFiMessage(command);

  IDeviceRegistry& registry = env_.context.registry;
  // A device that is not served still has its password checked; the rejection only shows in
  // rejectReason_.
  if (!registry.IsDeviceServed(serial_)) {
    env_.Log(serial_, kLevelDVL, "Прибор не обслуживается");
    rejectReason_ = rrNotServed;
  }
  std::memcpy(password_.data(), header.password.data(), header.password.size());
  // Byte 8 is forced to zero so the kept password is always terminated.
  password_[8] = '\0';
  DevicePasswordCheck password;
  const GuardedConnection::Outcome guarded =
      GuardedConnection::Run(env_.guard, serial_, header.password, [&] {
        password =
            registry.CheckDevicePassword(serial_, header.password, env_.context.passwordFiles);
        return Judged(password);
      });
  if (guarded == GuardedConnection::Outcome::Refused) {
    // Not checked at all: a penalty of the source or of the device. The device hears what a
    // wrong password gets, a moment later.
    rejectReason_ = rrBadPassword;
    env_.context.metrics.CountWiFiReject(WiFiReject::Penalty);
    env_.guard->PauseAfterRefusals();
  } else if (password.result == DevicePasswordCheck::NotStored) {
    // Nothing was kept: the next identification is a first contact again.
    env_.Log(serial_, kLevelERR, "Не удалось сохранить пароль прибора: " + password.osError.Text());
    rejectReason_ = rrBadPassword;
  } else if (!password.accepted()) {
    env_.Log(serial_, kLevelDVL, "Неверный пароль");
    rejectReason_ = rrBadPassword;
  }
  // A guard refusal was already counted as Penalty, so it is not counted again here.
  if (rejectReason_ != rrNone && guarded != GuardedConnection::Outcome::Refused)
    env_.context.metrics.CountWiFiReject(RejectMetric(rejectReason_));
  // A rejected file upload is dropped without an answer; other rejected commands are read on so
  // that Dispatch can answer them.
  if (rejectReason_ != rrNone && IsFileCommand(command)) {
    ResetMessage();
    return false;
  }
  if (expectedLength_ > 0) {
    data_ = AllocateBuffer(env_.options, expectedLength_);
    if (!data_) {
      env_.Log(
          serial_, kLevelERR,
          WiFiText("Нет памяти для сообщения %u байт", static_cast<unsigned>(expectedLength_)));
      ResetMessage();
      return false;
    }
    if (carried > 0) std::memcpy(data_.get(), chunk + kWiFiHeaderSize, carried);
  }
  receivedLength_ = static_cast<uint32_t>(carried);
  headerChecksum_ = header.checksum;
  return true;
}

void WiFiMessageAssembler::Dispatch() {
  WiFiRequest request;
  request.command = static_cast<uint8_t>(command_);
  request.serial = serial_;
  std::memcpy(request.password.data(), password_.data(), request.password.size());
  const unsigned char* data = Bytes(data_.get());
  uint32_t length = receivedLength_;
  // A message that fails its checksum is counted and gets no answer.
  if (!PassesChecksumRule(request.command, serial_, headerChecksum_, data, length)) {
    env_.context.metrics.CountWiFiReject(WiFiReject::Checksum);
    return;
  }

  const bool accepted = rejectReason_ == rrNone;
  if (accepted && IsFileCommand(request.command)) {
    // lastAppend_ lets repeat removal reuse the tail of this connection's previous append.
    ReceiveFile(env_, request, data, length, lastAppend_);
    return;
  }
  switch (request.command) {
    case wcIdentify:
      if (accepted) {
        SendFramed(env_, request, kDeviceAccept, false);
        env_.context.metrics.CountWiFiAccept();
        env_.Log(serial_, kLevelINF, "Прием данных разрешен");
      } else {
        SendFramed(env_, request, kDeviceReject, false);
        env_.Log(serial_, kLevelINF, "Прием данных отклонен");
      }
      break;
    case wcNamedFile:
      if (accepted) {
        ReceiveNamedFile(env_, request, data, length);
      } else {
        SendFramed(env_, request, kDeviceReject, false);
        env_.Log(serial_, kLevelINF, "Прием данных отклонен");
      }
      break;
    case wcEpoRequest:
      // A rejected EPO request gets no answer.
      if (accepted) DeliverEpo(env_, request);
      break;
    default:
      break;
  }
}

}  // namespace orbitrace
