// The LDAP client layer: loading the library (and refusing a missing one),
// and reading DNS SRV replies: targets in priority and weight order,
// compressed names, error replies, and malformed replies (cut short,
// pointer loops, names running out of the message) that give no target.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ldap_client.h"

namespace {

using plt::LdcSrvTarget;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

Bytes name(const std::string& dotted) {
  Bytes out;
  size_t from = 0;
  while (from <= dotted.size()) {
    const size_t dot = std::min(dotted.find('.', from), dotted.size());
    out.push_back(static_cast<std::uint8_t>(dot - from));
    out.insert(out.end(), dotted.begin() + from, dotted.begin() + dot);
    from = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A reply to the question for "_ldap._tcp.veldr.test" (at offset 12) with
// the given answers, each {priority, weight, port, encoded target}.
struct Answer {
  unsigned priority, weight, port;
  Bytes target;
  unsigned type = 33;
};
Bytes reply(const std::vector<Answer>& answers, unsigned rcode = 0) {
  Bytes b;
  put16(b, 0x1234);
  put16(b, 0x8180 | rcode);
  put16(b, 1);
  put16(b, static_cast<unsigned>(answers.size()));
  put16(b, 0);
  put16(b, 0);
  const Bytes q = name("_ldap._tcp.veldr.test");
  b.insert(b.end(), q.begin(), q.end());
  put16(b, 33);
  put16(b, 1);
  for (const Answer& a : answers) {
    b.push_back(0xC0);  // the owner name: a pointer to the question
    b.push_back(12);
    put16(b, a.type);
    put16(b, 1);
    put16(b, 0);
    put16(b, 300);
    put16(b, static_cast<unsigned>(6 + a.target.size()));
    put16(b, a.priority);
    put16(b, a.weight);
    put16(b, a.port);
    b.insert(b.end(), a.target.begin(), a.target.end());
  }
  return b;
}

std::vector<std::string> hosts(const Bytes& b) {
  std::vector<std::string> out;
  for (const LdcSrvTarget& t : plt::LDC_ParseSrvReply(b.data(), b.size()))
    out.push_back(t.host + ":" + std::to_string(t.port));
  return out;
}

TEST(LdapClient, SrvTargetsComeInPriorityThenWeightOrder) {
  const Bytes b = reply({{10, 5, 389, name("dc3.veldr.test")},
                         {0, 1, 3268, name("dc1.veldr.test")},
                         {10, 50, 389, name("dc2.veldr.test")},
                         {0, 0, 0, name("noport.veldr.test")},
                         {0, 0, 53, name("a.veldr.test"), 1}});  // not SRV
  EXPECT_EQ(hosts(b), (std::vector<std::string>{"dc1.veldr.test:3268", "dc2.veldr.test:389",
                                                "dc3.veldr.test:389"}));
}

TEST(LdapClient, ACompressedTargetIsFollowed) {
  // "dc1" then a pointer to "veldr.test" inside the question (offset 23).
  Bytes target = {3, 'd', 'c', '1', 0xC0, 23};
  EXPECT_EQ(hosts(reply({{1, 1, 636, target}})), std::vector<std::string>{"dc1.veldr.test:636"});
}

TEST(LdapClient, ErrorAndMalformedRepliesGiveNoTarget) {
  const Bytes good = reply({{1, 1, 389, name("dc1.veldr.test")}});
  ASSERT_EQ(hosts(good).size(), 1u);
  // Every shorter cut of a good reply.
  for (size_t n = 0; n < good.size(); n++) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(plt::LDC_ParseSrvReply(good.data(), n).empty());
  }
  // A target that points at itself.
  Bytes loop = reply({{1, 1, 389, {0xC0, 0}}});
  loop.back() = static_cast<std::uint8_t>(loop.size() - 2);
  const struct {
    const char* what;
    Bytes reply;
  } cases[] = {
      {"an error code", reply({{1, 1, 389, name("dc1.veldr.test")}}, 3)},
      {"a pointer loop", loop},
      {"a pointer out of the message", reply({{1, 1, 389, {0xC3, 0xFF}}})},
      {"a reserved label kind", reply({{1, 1, 389, {0x80, 1, 'x', 0}}})},
      {"a label past the end", reply({{1, 1, 389, {60, 'x', 0}}})},
      {"a name over 255 characters",
       reply({{1, 1, 389,
               name(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                    "." + std::string(63, 'd'))}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(plt::LDC_ParseSrvReply(c.reply.data(), c.reply.size()).empty());
  }
  EXPECT_TRUE(plt::LDC_ParseSrvReply(nullptr, 100).empty());
}

TEST(LdapClient, TheLibraryLoadsByItsSonameAndAMissingOneIsRefused) {
  std::string why;
  EXPECT_EQ(plt::LDC_Load("/nonexistent/libldap.so", &why), nullptr);
  EXPECT_NE(why.find("could not be loaded"), std::string::npos) << why;
  EXPECT_FALSE(plt::LDC_Loaded());
  // A library without the entry points (the C library) is refused too.
  EXPECT_EQ(plt::LDC_Load("libc.so.6", &why), nullptr);
  EXPECT_NE(why.find("no entry point ldap_initialize"), std::string::npos) << why;
  const plt::LdcApi* api = plt::LDC_Load(plt::LDC_LIBRARY, &why);
  ASSERT_NE(api, nullptr) << why;
  EXPECT_TRUE(plt::LDC_Loaded());
  EXPECT_STREQ(api->err2string(LDAP_NO_SUCH_OBJECT), "No such object");
  plt::LDC_Unload();
  EXPECT_FALSE(plt::LDC_Loaded());
}

}  // namespace
