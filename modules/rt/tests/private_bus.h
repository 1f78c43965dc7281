// private_bus.h: a private system bus for power tests: a dbus-daemon of the
// test's own (its configuration and socket in a folder of the test) and a
// stand-in login manager, a helper process that owns the login manager's name,
// hands out inhibitor locks (one end of a pipe each, so it sees when a lock
// is released) and emits PrepareForSleep when the test asks. The test points
// DBUS_SYSTEM_BUS_ADDRESS at the bus; the daemon and the stand-in are stopped
// also when the test fails.
//
// A test program that uses it lists the stand-in's role in its ChildMain:
//   {kStandInRole, StandInLoginManager}
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace rttest {

constexpr const char* kStandInRole = "login-manager";
constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kControl = "test.StandIn";

struct StandInState {
  sd_bus* bus = nullptr;
  std::vector<int> locks;  // read ends of the handed-out locks still held
  unsigned handed = 0;
  unsigned released = 0;
};

inline void CountReleased(StandInState* s) {
  for (auto it = s->locks.begin(); it != s->locks.end();) {
    struct pollfd p = {*it, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) {
      close(*it);
      it = s->locks.erase(it);
      s->released++;
    } else {
      ++it;
    }
  }
}

inline int StandInInhibit(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* s = static_cast<StandInState*>(data);
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
  if (std::string(what) != "sleep" || std::string(mode) != "delay") return -EINVAL;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
  int r = sd_bus_reply_method_return(m, "h", fds[1]);
  close(fds[1]);
  s->locks.push_back(fds[0]);
  s->handed++;
  return r;
}

inline int StandInSleep(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* s = static_cast<StandInState*>(data);
  int start = 0;
  if (sd_bus_message_read(m, "b", &start) < 0) return -EINVAL;
  sd_bus_emit_signal(s->bus, kLoginPath, "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                     start);
  return sd_bus_reply_method_return(m, "");
}

inline int StandInLocks(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* s = static_cast<StandInState*>(data);
  CountReleased(s);
  return sd_bus_reply_method_return(m, "uu", s->handed, s->released);
}

// The stand-in's process: serves until the bus goes away (at most a minute).
inline int StandInLoginManager(const std::vector<std::string>&) {
  static const sd_bus_vtable kManagerTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", StandInInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0), SD_BUS_VTABLE_END};
  static const sd_bus_vtable kControlTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Sleep", "b", "", StandInSleep, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Locks", "", "uu", StandInLocks, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  StandInState s;
  if (sd_bus_open_system(&s.bus) < 0) return 2;
  if (sd_bus_add_object_vtable(s.bus, nullptr, kLoginPath, "org.freedesktop.login1.Manager",
                               kManagerTable, &s) < 0 ||
      sd_bus_add_object_vtable(s.bus, nullptr, kLoginPath, kControl, kControlTable, &s) < 0)
    return 3;
  if (sd_bus_request_name(s.bus, kLoginName, 0) < 0) return 4;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    int r;
    while ((r = sd_bus_process(s.bus, nullptr)) > 0) {
    }
    if (r < 0) break;
    CountReleased(&s);
    sd_bus_wait(s.bus, 100000);
  }
  sd_bus_flush_close_unref(s.bus);
  return 0;
}

// The bus, the stand-in and the test's own connection to them.
class PrivateBus {
 public:
  // Starts both; false (with the reason in `error`) when it cannot.
  bool start() {
    char tmpl[] = "/tmp/veldr-bus-XXXXXX";
    if (!mkdtemp(tmpl)) return fail("no folder");
    dir_ = tmpl;
    const std::string socket = dir_ + "/bus";
    const std::string config = dir_ + "/bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <listen>unix:path="
        << socket
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    if (!daemon_.startProgram(
            {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config}))
      return fail("dbus-daemon did not start");
    struct stat st;
    if (!WaitFor([&] { return stat(socket.c_str(), &st) == 0; }, 10000))
      return fail("the bus socket did not appear");
    saved_ = std::getenv("DBUS_SYSTEM_BUS_ADDRESS") ? std::getenv("DBUS_SYSTEM_BUS_ADDRESS") : "";
    hadSaved_ = std::getenv("DBUS_SYSTEM_BUS_ADDRESS") != nullptr;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    if (!standIn_.start(kStandInRole)) return fail("the stand-in did not start");
    if (sd_bus_open_system(&bus_) < 0) return fail("no connection to the bus");
    // Ready when it answers.
    unsigned handed = 0, released = 0;
    if (!WaitFor([&] { return locks(&handed, &released); }, 10000))
      return fail("the stand-in does not answer");
    return true;
  }

  ~PrivateBus() { stop(); }

  void stop() {
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    standIn_.kill();
    daemon_.kill();
    if (!dir_.empty()) {
      unlink((dir_ + "/bus").c_str());
      unlink((dir_ + "/bus.conf").c_str());
      rmdir(dir_.c_str());
      dir_.clear();
    }
    if (hadSaved_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    hadSaved_ = false;
  }

  // The stand-in emits PrepareForSleep(start).
  bool sleep(bool start) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, kLoginName, kLoginPath, kControl, "Sleep", &e, nullptr, "b",
                               start ? 1 : 0);
    sd_bus_error_free(&e);
    return r >= 0;
  }

  // Inhibitor locks handed out and released so far.
  bool locks(unsigned* handed, unsigned* released) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kLoginName, kLoginPath, kControl, "Locks", &e, &reply, "");
    if (r >= 0) r = sd_bus_message_read(reply, "uu", handed, released);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    return r >= 0;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(const char* why) {
    error_ = why;
    return false;
  }
  Child daemon_, standIn_;
  sd_bus* bus_ = nullptr;
  std::string dir_, error_, saved_;
  bool hadSaved_ = false;
};

}  // namespace rttest
