// `GatewayDeps`, the dependencies object held in the router state: it hands out the database pool, the
// application handle, the recording control and a host (host.h), and answers two small questions of its own.
// `RealGatewayDeps` is built once per gateway start and shared, read-only, by every request of that start.
//
// Errors: `has_live_import_for_meeting` fails only while the application has no job manager ("job manager not
// initialized"); `emit_summary_updated` reports nothing.
// Concurrency: all operations may be called from many request tasks at once; nothing here holds a lock.
#pragma once

#include <memory>
#include <string>

#include "database/pool.h"
#include "gateway/host.h"
#include "gateway/recording_control.h"

namespace corvane::gateway {

class GatewayDeps {
 public:
  virtual ~GatewayDeps() = default;
  virtual database::Pool& pool() = 0;
  virtual shell::Shell& app() = 0;
  virtual RecordingControl& recording() = 0;
  // True while an import job of that meeting (byte-equal id) is live.
  virtual shell::Task<GwResult<bool>> has_live_import_for_meeting(std::string meeting_id) = 0;
  // The interface event "summary-updated" {"meetingId": id}; a failed send is ignored.
  virtual void emit_summary_updated(const std::string& meeting_id) = 0;
  // A new host on every call.
  virtual std::shared_ptr<Host> host() = 0;
};

class RealGatewayDeps final : public GatewayDeps {
 public:
  RealGatewayDeps(shell::Shell& app, std::shared_ptr<database::Pool> pool, std::shared_ptr<RecordingControl> recording,
                  std::shared_ptr<GatewayJobs> jobs);

  database::Pool& pool() override { return *pool_; }
  shell::Shell& app() override { return *app_; }
  RecordingControl& recording() override { return *recording_; }
  shell::Task<GwResult<bool>> has_live_import_for_meeting(std::string meeting_id) override;
  void emit_summary_updated(const std::string& meeting_id) override;
  std::shared_ptr<Host> host() override;

 private:
  shell::Shell* app_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<RecordingControl> recording_;
  std::shared_ptr<GatewayJobs> jobs_;
};

}  // namespace corvane::gateway
