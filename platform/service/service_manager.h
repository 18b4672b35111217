#pragma once

// systemd in the part of a service control manager: a service is a unit file in
// /etc/systemd/system plus its link in multi-user.target.wants (automatic start), and a running
// systemd is asked to reload after each change. Safe to use from several threads; two
// installations at once are kept apart by the exclusive creation of the unit file.

#include <string>

namespace quellorn::service {

// The unit that runs `image_path` as a notify service whose controls are signals.
std::string UnitFileText(const std::string& display_name, const std::string& image_path);

class TServiceManager {
 public:
  // Write access to the unit folder stands for the right to manage services. Throws EOSError
  // when it is missing.
  static TServiceManager Open();

  // Writes the unit `name`.service, which must not exist yet, and its link. Throws EOSError
  // with the error of the step that failed, leaving nothing of the new unit behind.
  void CreateService(const std::string& name, const std::string& display_name,
                     const std::string& image_path) const;

  // Removes the unit file and its link. Throws EOSError (ENOENT when there is no such unit).
  // A running service is left running.
  void DeleteService(const std::string& name) const;

 private:
  TServiceManager() = default;
  static void ReloadIfRunning();
};

}  // namespace quellorn::service
