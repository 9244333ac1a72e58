// The discovery plug-in's table from session name to the Id of its last Add
// message, which its Remove message carries. Bounded: a full table makes room
// by dropping names that no live session uses, oldest first; names of live
// sessions are always kept, so a Remove is never lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

class session_id_table {
 public:
  // Whether a session that any interface still announces has this name.
  using live_function = std::function<bool(const std::string&)>;

  explicit session_id_table(std::size_t bound);

  // Keeps the Id of a name; a full table first drops names that no live
  // session uses, oldest first.
  void remember(const std::string& name, std::int32_t id, const live_function& live);
  std::optional<std::int32_t> find(const std::string& name) const;
  // A session has left its table: a name may now be free to drop.
  void session_gone() { next_pass_at_ = 0; }

  void set_bound(std::size_t n) { bound_ = n; }
  std::size_t size() const { return ids_.size(); }

 private:
  void make_room(const live_function& live);

  struct entry {
    std::int32_t id;
    std::uint64_t age;  // key in ages_
  };

  std::map<std::string, entry> ids_;
  // The names by the time their Id was last set (or last found live), oldest
  // first.
  std::map<std::uint64_t, const std::string*> ages_;
  std::uint64_t next_age_ = 0;
  std::size_t bound_;
  // After a pass that found every name live, the next waits until the table
  // has grown a little or a session has gone.
  std::size_t next_pass_at_ = 0;
  bool full_logged_ = false;
};
