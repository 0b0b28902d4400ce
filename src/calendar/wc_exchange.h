// The object that answers one request: it logs on to the mailbox named in the request, proves the
// password against the Windows account the directory associates with the mailbox, and hands over
// to the calendar views; or it answers with the logon form or the refusal. Nothing survives the
// request. Also the two version checks the service runs before it listens.
//
// Used by the client thread of its request only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "exchange/cdo.h"
#include "win32/sync.h"

namespace orva::calendar {

// What a request's object needs of its connection: the peer's address (dotted text), empty once
// the socket is closed. The client thread implements it; this folder knows nothing of http.
class TClientConnection {
 public:
  virtual ~TClientConnection() = default;
  virtual std::string PeerAddress() const = 0;
};

inline constexpr const char* kLogonRefusal = "Could not logon you";

class TWCExchange {
 public:
  // Creates the CDO session (no logon yet).
  explicit TWCExchange(const TClientConnection& Thread);
  // Logs off when logged on, closes the token.
  ~TWCExchange();
  TWCExchange(const TWCExchange&) = delete;
  TWCExchange& operator=(const TWCExchange&) = delete;

  // The complete response: status line, header and deck.
  std::string BuildResponse();
  bool Logon(std::string& Reason);
  // S is the account's security identifier as hexadecimal text; a pair that is not hexadecimal
  // raises the conversion error.
  bool CheckNtAccount(const std::string& S);
  std::string GetCalendarOneAppointment();
  std::string GetCalendarAppointmentList();

  // "$" and 8 upper-case hexadecimal digits, unique among the live objects.
  std::string SessionId() const;

  std::string Mailbox;
  std::string Password;
  std::string View;
  std::string CalendarItem;
  std::int32_t MaxPdu = 1000;

 private:
  const TClientConnection& Thread;
  std::unique_ptr<exchange::cdo::Session> Session;
  win32::KernelHandle LogonToken;
  bool LoggedOn = false;
  std::string LockedOutAccount;  // the account's name when CheckNtAccount met its lockout
  std::uint32_t session_id_;

  // At a directory user's first logon: makes the mailbox they typed, owned by their directory
  // account, once the directory has accepted the password. False when nothing was made.
  bool CreateDirectoryMailbox();
  // Notes a logon's failure for the lockout event, as CheckNtAccount does.
  void NoteLogonFailure(const char* account);
  // The request's own link, for a card that asks the phone to try again.
  std::string TryAgainLink() const;
};

// The CDO library must be newer than 1.2 (events 120, 121).
bool CheckCdoVersion();
// The information store's program must be version 5.5 with service pack 2 or later (events 125,
// 126).
bool CheckExchangeVersion();

}  // namespace orva::calendar
