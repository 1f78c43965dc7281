// server_users.h: the server's check of the user a client proves before its
// login: the database's own User table, read through a session of the
// server's engine with the runtime's record code, and the password compared
// with the runtime's digest code; and the rights of each checked user, which
// the engine enforces. docs/server.md describes the trust model.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/exec.h"
#include "engine/server/server_pipe.h"
#include "rt/rt_base.h"

namespace server {

class UserCheck {
 public:
  explicit UserCheck(engine::Engine& engine);
  ~UserCheck();
  UserCheck(const UserCheck&) = delete;
  UserCheck& operator=(const UserCheck&) = delete;

  // Opens the check's own session of the engine; false with the reason.
  bool open(std::string& error);
  // Whether the User table holds no user (then, as the runtime's rule, every
  // client logs in with every right); false with the reason when it cannot
  // be read.
  bool noUsers(bool& none, std::string& error);
  // 0 when `password` is the password of `user` and the user has not
  // expired; `id` is then the user ID as the runtime's login names it to the
  // engine (the Code bytes of the User row). DB_ERR_LOGIN for an unknown
  // user or a wrong password, DB_ERR_LOGIN_EXPIRED for an expired one, any
  // other code when the table cannot be read.
  rt::ErrorCode check(const std::string& user, const std::string& password, std::string& id);
  // The user ID an operating-system login of `account` ("domain\\user")
  // names to the engine, as the runtime forms it (nc/nc_login.h,
  // NC_AccountUserId); 0, or the code when it cannot be one.
  rt::ErrorCode accountId(const std::string& account, std::string& id);

  // The rights of a checked user (`id` as check() gave it) for the engine's
  // session: the roles Member Of gives the user with their permissions from
  // the Permission table, computed with the runtime's own code, as the
  // client's login builds them. The session keeps them until refresh()
  // computes them again; forget() when it ends.
  void grant(rt::u32 handle, const std::string& id);
  // The rights of an operating-system login (`id` as accountId() gave it):
  // the roles the account's SIDs get from WinLogin and WinAccess, by the
  // rule of the client's Windows logon (nc/nc_login.h, NC_RoleListOfSids);
  // a member of the super-user role when one of them is it. No SID with a
  // WinLogin row (while security is defined): no right at all. The SIDs
  // are kept to compute the rights again.
  void grantAccount(rt::u32 handle, const std::string& id, std::vector<AccountSid> sids);
  void forget(rt::u32 handle);
  // After a commit that changed the security tables (or the Object table):
  // every kept session's rights computed again, so that a revoked right holds
  // for the session's next request.
  void refresh();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Failed logins, counted per source address and per user: each failure
// lets the next answer of that address or user wait longer (a growing
// delay), and past a limit every login of it is refused unchecked until it
// has been quiet for a while. The server holds the answer back for the
// delay; it never sleeps, so that the others are served meanwhile.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rules {
    Clock::duration step = std::chrono::milliseconds(100);  // delay per failure so far
    Clock::duration most = std::chrono::seconds(2);         // the longest delay
    unsigned limit = 10;                                    // failures before refusals
    Clock::duration forget = std::chrono::minutes(5);       // quiet time that clears them
  };
  LoginThrottle() = default;
  explicit LoginThrottle(const Rules& rules) : rules_(rules) {}

  // Whether a login of the address or user is refused unchecked now.
  bool limited(const std::string& address, const std::string& user, Clock::time_point now);
  // Notes a failure; how long its answer waits.
  Clock::duration failed(const std::string& address, const std::string& user,
                         Clock::time_point now);
  // A good login clears the user's failures and those of its address.
  void succeeded(const std::string& address, const std::string& user);
  // The failures counted for the address or the user (the larger).
  unsigned failures(const std::string& address, const std::string& user, Clock::time_point now);

 private:
  struct Count {
    unsigned n = 0;
    Clock::time_point last;
  };
  unsigned current(std::map<std::string, Count>& table, const std::string& key,
                   Clock::time_point now);
  Rules rules_;
  std::map<std::string, Count> byAddress_, byUser_;
};

}  // namespace server
