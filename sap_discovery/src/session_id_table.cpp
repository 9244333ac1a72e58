#include "session_id_table.h"

#include "rvlog/rvlog.h"

session_id_table::session_id_table(std::size_t bound) : bound_(bound) {}

std::optional<std::int32_t> session_id_table::find(const std::string& name) const {
  const auto known = ids_.find(name);
  if (known == ids_.end()) return std::nullopt;
  return known->second.id;
}

void session_id_table::make_room(const live_function& live) {
  // One pass at most: a live name goes to the young end, so the next pass
  // meets the names that may be dropped first.
  for (std::size_t visits = ages_.size(); visits > 0 && ids_.size() >= bound_; --visits) {
    auto oldest = ages_.begin();
    const auto found = ids_.find(*oldest->second);
    if (live && live(found->first)) {
      auto node = ages_.extract(oldest);
      node.key() = next_age_;
      found->second.age = next_age_++;
      ages_.insert(std::move(node));
      continue;
    }
    ages_.erase(oldest);
    ids_.erase(found);
  }
}

void session_id_table::remember(const std::string& name, std::int32_t id,
                                const live_function& live) {
  auto known = ids_.find(name);
  if (known != ids_.end()) {
    known->second.id = id;
    auto node = ages_.extract(known->second.age);
    node.key() = next_age_;
    known->second.age = next_age_++;
    ages_.insert(std::move(node));
    return;
  }
  if (ids_.size() >= bound_ && ids_.size() >= next_pass_at_) {
    make_room(live);
    if (ids_.size() >= bound_) {
      // Every name is live: the listeners' tables bound them, so the table
      // keeps them all rather than lose a Remove.
      next_pass_at_ = ids_.size() + bound_ / 16 + 1;
      if (!full_logged_) {
        RV_LOG(RV_LOG_WARNING, "SAP discovery: %zu live session names, more than %zu\n",
               ids_.size(), bound_);
        full_logged_ = true;
      }
    }
  }
  const auto added = ids_.emplace(name, entry{id, next_age_}).first;
  ages_.emplace(next_age_++, &added->first);
}
