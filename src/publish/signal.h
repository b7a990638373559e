#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "notify/notify.h"
#include "publish/db.h"

namespace kestrovia::publish {

struct UsageSignal {
  std::string name;
  std::string target;
  std::optional<std::string> reason;
};

struct JobsSignal {
  std::vector<JobRecord> jobs;  // the page list, in its order
};

struct HistorySignal {};

struct NoticeSignal {
  notify::Notice notice;
};

using PublishSignal = std::variant<UsageSignal, JobsSignal, HistorySignal, NoticeSignal>;

// The one way out of publishing: called synchronously on the caller's thread; it never fails.
using PublishObserver = std::function<void(PublishSignal)>;

}  // namespace kestrovia::publish
