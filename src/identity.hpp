// SPDX-License-Identifier: MIT
// Who is talking: the masks of an address ($mask), the user list that gives
// a sender a level (UserList), the level a handler's header asks for
// (headerLevel). The identifiers that tell a run about its sender are in
// ident.cpp. Entry points: appendMask, UserList, headerLevel.
#ifndef IRCSCRIPT_SRC_IDENTITY_HPP_
#define IRCSCRIPT_SRC_IDENTITY_HPP_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ircscript/ircscript.hpp"

namespace ircscript::internal {

// The mask types of $mask(address,type), 0 to kMaskTypes - 1:
//   0 *!user@host    1 *!*user@host    2 *!*@host    3 *!*user@*.domain    4 *!*@*.domain
//   5 nick!user@host 6 nick!*user@host 7 nick!*@host 8 nick!*user@*.domain 9 nick!*@*.domain
// "*user" is the user name with one leading "~" dropped, after a "*".
// "*.domain" is the host with its first label replaced by "*" when it holds
// a dot; an IPv4 address keeps its first three numbers and ends in ".*"; a
// host without a dot (an IPv6 address, a bare name) stays whole.
inline constexpr int kMaskTypes = 10;

// Appends the mask of `type` of `address` (nick!user@host, each part not
// empty); appends nothing for a text of another shape or a type out of
// range.
void appendMask(std::string_view address, std::int64_t type, std::string& out);

// The level the first field of a handler's header asks for: N for a plain
// number (ASCII digits, saturated at the 64-bit bound), 0 (everyone) for
// any other text.
std::int64_t headerLevel(std::string_view field) noexcept;

// True when `mask` may stand in a user list (see UserEntry): an account
// name, or a mask with "!", "@" and a host part that is more than wildcards.
bool validUserMask(std::string_view mask) noexcept;

// The embedder's user list, made once and then only read, by any number of
// threads at once.
class UserList {
 public:
  explicit UserList(const std::vector<UserEntry>& entries);
  // The sender's level: the highest of the entries that match, or
  // kDefaultLevel. An address mask matches nick!user@host only when the
  // host is known; an account entry only the account.
  std::int64_t levelOf(const Sender& sender) const;
  // The same, but nothing when no entry matches: the sender is not in the
  // list.
  std::optional<std::int64_t> matchedLevel(const Sender& sender) const;
  // The highest level of any entry; 0 for an empty list.
  std::int64_t top() const noexcept { return top_; }
  // The entries as they were given.
  const std::vector<UserEntry>& given() const noexcept { return given_; }
  // The place in given() of the entry of `mask`, compared as the list
  // compares senders (an account without regard to case, a mask lower-
  // cased); given().size() when there is none.
  std::size_t find(std::string_view mask) const;

 private:
  struct Entry {
    std::string mask;  // lower-cased address mask, or case-folded account
    bool account;
    std::int64_t level;
  };
  std::vector<Entry> entries_;
  std::vector<UserEntry> given_;
  std::int64_t top_ = 0;
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_IDENTITY_HPP_
