/*
 * App methods that the page calls, most of them passing their arguments to the manager method of
 * the same name through forward and returning its result unchanged. A few look up the manager with
 * getMgr themselves so they can answer even when none is available: port checks fall back to the
 * system, suggestions fall back to defaults, and the two preferences read as false and true. Links
 * and tray availability go to the shell instead. SetLogLimitMiB parses its text before any manager
 * is involved.
 */
#include "app/app.h"
#include "base/files.h"
#include "domain/catalogue.h"
#include "manager/log_rotation.h"
#include "ports/ports.h"
#include "version/version.h"

namespace kelvarion::app {

using base::Fail;

base::Result<std::vector<std::string>> App::AvailableVersions(const std::string& engine) {
  // Each forwarding method builds a lambda over the manager reference that forward supplies,
  // capturing the arguments by reference for that one call.
  return forward([&](manager::Manager& m) { return m.AvailableVersions(engine); });
}

bool App::CheckPort(int port) { return CheckPortForInstance(port, ""); }

bool App::CheckPortForInstance(int port, const std::string& id) {
  auto m = getMgr();
  // Without a manager the answer comes from a plain system probe of the port, which cannot take
  // the instance id into account.
  if (!m) return ports::IsAvailable(port);
  return (*m)->CheckPort(port, id);
}

std::optional<int> App::NextFreePort(int port, const std::string& id) {
  auto m = getMgr();
  // Unlike CheckPortForInstance there is no system fallback here: with no manager there is no
  // suggestion at all.
  if (!m) return std::nullopt;
  return (*m)->NextFreePort(port, id);
}

base::Result<domain::ConnectionDetails> App::ConnectionDetails(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.ConnectionDetails(id); });
}

base::Result<domain::Instance> App::CreateInstance(const manager::CreateInstanceRequest& req) {
  return forward([&](manager::Manager& m) { return m.CreateInstance(req); });
}

base::Status App::DeleteInstance(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.DeleteInstance(id); });
}

base::Status App::DownloadEngine(const std::string& engine, const std::string& version) {
  return forward([&](manager::Manager& m) { return m.DownloadEngine(engine, version); });
}

std::string App::GetAppVersion() const { return version::FullVersion(); }

base::Result<domain::Instance> App::GetInstance(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.GetInstance(id); });
}

bool App::GetLaunchOnLogin() {
  auto m = getMgr();
  // Reads as off when no manager is available.
  return m && (*m)->GetLaunchOnLogin();
}

base::Result<std::string> App::GetLogs(const std::string& id, int lines) {
  return forward([&](manager::Manager& m) { return m.GetLogs(id, lines); });
}

bool App::GetOpenInMenuBar() {
  auto m = getMgr();
  // Reads as on when no manager is available, the opposite default to GetLaunchOnLogin.
  return !m || (*m)->GetOpenInMenuBar();
}

base::Result<std::vector<domain::Instance>> App::ListInstances() {
  return forward([&](manager::Manager& m) { return m.ListInstances(); });
}

base::Status App::ClearLogs(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.ClearLogs(id); });
}

base::Result<domain::Json> App::GetSettings(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.GetSettings(id); });
}

base::Result<domain::Json> App::SetSettings(const std::string& id, const domain::Json& changes) {
  return forward([&](manager::Manager& m) { return m.SetSettings(id, changes); });
}

base::Status App::RestartInstance(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.RestartInstance(id); });
}

base::Result<domain::Json> App::ListExtensions(const std::string& id, const std::string& database) {
  return forward([&](manager::Manager& m) { return m.ListExtensions(id, database); });
}

base::Result<domain::Json> App::SetExtension(const std::string& id, const std::string& database,
                                             const std::string& name, bool enable, bool restart) {
  return forward(
      [&](manager::Manager& m) { return m.SetExtension(id, database, name, enable, restart); });
}

base::Status App::OpenSettingsFile(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.OpenSettingsFile(id); });
}

base::Status App::OpenDataDir(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.OpenDataDir(id); });
}

base::Result<std::string> App::EngineBinFolder(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.EngineBinFolder(id); });
}

bool App::GetTrayAvailable() {
  std::shared_ptr<Shell> s = shell();
  // With no shell the answer is false; a shell that does not override TrayAvailable answers true.
  return s && s->TrayAvailable();
}

base::Status App::OpenTerminal(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.OpenTerminal(id); });
}

base::Status App::OpenURL(const std::string& url) {
  std::shared_ptr<Shell> s = shell();
  // No shell or an empty address counts as success, and nothing is opened.
  if (!s || url.empty()) return base::Ok();
  // The page is the only caller, but a link must never reach the system's opener as a
  // file, a program or another scheme's handler.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Fail("only http and https addresses can be opened");
  }
  return s->OpenURL(url);
}

base::Status App::SetLaunchOnLogin(bool enabled) {
  return forward([&](manager::Manager& m) { return m.SetLaunchOnLogin(enabled); });
}

base::Status App::SetOpenInMenuBar(bool enabled) {
  auto m = getMgr();
  // Fails with getMgr's own error before the tray is touched.
  if (!m) return Fail(m.error());
  // The tray icon is shown or hidden first, and only when a shell exists; the status returned is
  // the manager's from storing the setting.
  if (std::shared_ptr<Shell> s = shell()) s->SetTrayVisible(enabled);
  return (*m)->SetOpenInMenuBar(enabled);
}

base::Status App::StartAll() {
  return forward([&](manager::Manager& m) { return m.StartAll(); });
}

base::Status App::RetryDownload(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.RetryDownload(id); });
}

base::Status App::StartInstance(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.StartInstance(id); });
}

base::Status App::StopAll() {
  // The per-instance results are dropped; only the overall status reaches the caller.
  return forward([&](manager::Manager& m) { return m.StopAllWithResults().status; });
}

base::Status App::StopInstance(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.StopInstance(id); });
}

std::string App::SuggestName(const std::string& engine, const std::string& version) {
  auto m = getMgr();
  // An empty name when no manager is available.
  return m ? (*m)->SuggestName(engine, version) : "";
}

int App::SuggestPort(const std::string& engine) {
  auto m = getMgr();
  if (m) return (*m)->SuggestPort(engine);
  // Without a manager the scan starts at the engine's default port; when DefaultPort gives 0 for
  // an engine, the scan starts at 5000 instead, e.g. FindNextAvailableWithExclusions(5000).
  const int start = domain::DefaultPort(engine);
  return ports::FindNextAvailableWithExclusions(start == 0 ? 5000 : start);
}

base::Status App::UpdateInstance(const std::string& id, const std::string& name, int port) {
  return forward([&](manager::Manager& m) { return m.UpdateInstance(id, name, port); });
}

base::Status App::SetInstancePassword(const std::string& id, const std::string& password) {
  return forward([&](manager::Manager& m) { return m.SetPassword(id, password); });
}

base::Result<std::map<std::string, std::string>> App::EngineAvailability() {
  // The lambda states its return type so that the manager's result is returned as this Result
  // type.
  return forward([&](manager::Manager& m) -> base::Result<std::map<std::string, std::string>> {
    return m.EngineAvailability();
  });
}

base::Status App::RefreshEngines() {
  return forward([&](manager::Manager& m) -> base::Status {
    // RefreshEngines returns nothing here, so once the manager is reached the status is always Ok.
    m.RefreshEngines();
    return base::Ok();
  });
}

base::Result<std::string> App::GetManifestURL() {
  return forward(
      [&](manager::Manager& m) -> base::Result<std::string> { return m.GetManifestURL(); });
}

// Read straight from the environment, without the manager, so it answers even when none is
// available.
std::string App::GetManifestOverride() { return base::Getenv("KELVARION_MANIFEST_URL"); }

base::Status App::SetManifestURL(const std::string& url) {
  return forward([&](manager::Manager& m) { return m.SetManifestURL(url); });
}

base::Result<int> App::GetLogLimitMiB() {
  return forward([&](manager::Manager& m) -> base::Result<int> { return m.LogLimitMiB(); });
}

base::Status App::SetLogLimitMiB(const std::string& mib) {
  // The text is checked first, so an unparsable limit fails with the parser's error before any
  // manager is needed and before anything is stored.
  auto checked = manager::ParseLogLimitMiB(mib);
  if (!checked) return base::Fail(checked.error());
  // Only the parsed value is passed on, never the raw text.
  return forward([&](manager::Manager& m) { return m.SetLogLimitMiB(*checked); });
}

}  // namespace kelvarion::app
