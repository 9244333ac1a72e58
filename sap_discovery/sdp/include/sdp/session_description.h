// One parsed SDP text as carried by a SAP announcement. The parser is
// lenient: unknown or malformed lines are skipped, missing parts stay empty
// or null, and it never throws.
#pragma once

#include "sdp/attribute.h"
#include "sdp/media_description.h"

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace sdp {

class session_description {
 public:
  session_description() = default;

  // Never returns null; never throws on any input.
  static boost::shared_ptr<session_description> parse(const std::string& text);

  // Null when the text had no "o=" line.
  const boost::shared_ptr<sdp::origin>& origin() const { return origin_; }
  // Empty when the text had no "s=" line.
  const std::string& session_name() const { return session_name_; }
  // The last "i=" value anywhere in the text.
  const std::string& information() const { return information_; }
  // Session-level connection; null when none.
  const boost::shared_ptr<sdp::connection>& connection() const { return connection_; }
  const std::vector<time_description>& time_descriptions() const { return time_descriptions_; }
  const std::vector<bandwidth>& bandwidths() const { return bandwidths_; }
  // Session-level attributes only.
  const attribute_list& attributes() const { return attributes_; }
  const std::vector<boost::shared_ptr<media_description>>& media_descriptions() const {
    return media_descriptions_;
  }

  // The description written back as SDP, lines ended by crlf.
  // Required by the plug-in's interface; nothing here calls it yet.
  std::string to_string() const;

  // Compares the written forms, optionally without the origins, the
  // session connections or the session-level "app-meta" attributes.
  // Required by the plug-in's interface; nothing here calls it yet.
  bool compare(const session_description& other, bool ignore_origin, bool ignore_connection,
               bool ignore_app_meta) const;

  // Removes every attribute of the list with that name.
  // Required by the plug-in's interface; nothing here calls it yet.
  static void remove_attribute(attribute_list& list, const std::string& name);

 private:
  boost::shared_ptr<sdp::origin> origin_;
  std::string session_name_;
  std::string information_;
  boost::shared_ptr<sdp::connection> connection_;
  std::vector<time_description> time_descriptions_;
  std::vector<bandwidth> bandwidths_;
  attribute_list attributes_;
  std::vector<boost::shared_ptr<media_description>> media_descriptions_;
};

// Required by the plug-in's interface; nothing here calls it yet.
bool operator==(const session_description& a, const session_description& b);
// Required by the plug-in's interface; nothing here calls it yet.
bool operator!=(const session_description& a, const session_description& b);

}  // namespace sdp
