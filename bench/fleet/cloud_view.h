// How the fleet's driver sees the cloud it runs: which of the fleet's robots
// it holds. Read through interfaces meant for programs, never the cloud's
// log sentences: robot-cloud's directory (robot_tunnel.RobotService on its
// --expose port), or the lines the bare cloud prints for the purpose
// (bare_cloud.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace robotagent::bench {

// One per cloud process (a restarted cloud gets a new one). Not
// thread-safe: one owner.
class CloudView {
 public:
  virtual ~CloudView() = default;

  // How many of the fleet's robots have been connected to this cloud, each
  // counted from the first time it is seen. Cheap enough to ask a few times
  // a second while the fleet connects.
  virtual long RobotsSeen() = 0;

  struct Holding {
    long robots = 0;   // robots connected now
    long tunnels = 0;  // their live tunnels: more than robots when one holds two
  };
  // What the cloud holds now; zeros when it cannot be read.
  virtual Holding Held() = 0;
};

// robot-cloud, through the directory it serves on 127.0.0.1:`expose_port`:
// GetRobotsStatus for the fleet's robots `names` not seen yet, ListRobots
// for what it holds. Asked only once that port listens (a refused
// connection would count in the fleet's TCP figures).
std::unique_ptr<CloudView> RobotCloudView(int expose_port, std::vector<std::string> names);

// The bare cloud, through the lines it appends to `output_file`.
std::unique_ptr<CloudView> BareCloudView(const std::string& output_file);

}  // namespace robotagent::bench
