/*
 * Gets from the program's folder to a running engine. The folders from engineFolders go to
 * findEngine, which checks for the script, Node and the packages in that order, so the first one
 * missing decides the error. Its command is then what the function from engineStarter takes; no
 * process is started before that function is called.
 */
#include "app/engine_start.hpp"

#include <algorithm>
#include <optional>

#include "desktop/child_process.hpp"

namespace bw {

namespace {

// Owns the platform's child process and passes each call of the engine interface on to it. The
// pointer must not be null, as no method checks it.
class ChildEngine final : public wa::engine::EngineProcess {
 public:
  explicit ChildEngine(std::unique_ptr<desktop::ChildProcess> child) : child_(std::move(child)) {}

  Result<void> write(std::string_view bytes) override { return child_->write(bytes); }
  void closeInput() override { child_->closeInput(); }
  std::string read() override { return child_->read(); }
  std::string readErr() override { return child_->readErr(); }
  void kill() override { child_->kill(); }
  std::optional<int> exited() override { return child_->exited(); }
  long id() const override { return child_->id(); }

 private:
  std::unique_ptr<desktop::ChildProcess> child_;
};

}  // namespace

std::vector<std::filesystem::path> engineFolders(const std::filesystem::path& programDir) {
  // Installed: engine/ beside the program. A build folder of the source tree:
  // the tree's engine/, one level up.
  return {programDir / "engine", programDir.parent_path() / "engine"};
}

Result<wa::engine::EngineCommand> findEngine(const std::vector<std::filesystem::path>& folders,
                                             std::vector<std::string> extraArgs) {
  // With an error code, the file checks below answer false for a path that cannot be examined
  // instead of throwing.
  std::error_code ec;
  const std::filesystem::path* found = nullptr;
  // The first folder holding src/main.js wins, even if its packages turn out to be missing; later
  // folders are not tried then.
  for (const auto& folder : folders) {
    if (std::filesystem::is_regular_file(folder / "src" / "main.js", ec)) {
      found = &folder;
      break;
    }
  }
  if (found == nullptr) return fail("WhatsApp 组件未安装：找不到 engine 目录，请重新安装本软件");
  // A Node that came with the engine comes first: the Windows installer's
  // node.exe, or the one scripts/setup put there where the system's is too old.
  std::optional<std::filesystem::path> node;
  for (const auto& own :
       {*found / "node.exe", *found / "node" / "bin" / "node", *found / "node" / "node.exe"}) {
    if (std::filesystem::is_regular_file(own, ec)) {
      node = own;
      break;
    }
  }
  if (!node) node = desktop::findOnPath("node");
  if (!node)
    return fail("WhatsApp 组件未安装：找不到 Node.js（node），请先安装 Node.js 20 或更新版本");
  if (!std::filesystem::is_directory(*found / "node_modules" / "@whiskeysockets" / "baileys", ec)) {
    return failf("WhatsApp 组件未安装：{} 缺少依赖包，请在该目录运行 npm ci --omit=dev",
                 found->string());
  }
  // Node takes its first plain argument as the script to run, so main.js must come before the
  // extra arguments, which the script then receives.
  std::vector<std::string> args{(*found / "src" / "main.js").string()};
  for (auto& a : extraArgs) args.push_back(std::move(a));
  return wa::engine::EngineCommand{*node, std::move(args), *found};
}

// For "2.3000.1012" the part after "2." splits at its first dot into "3000" (exactly 4 digits) and
// "1012" (1 to 12 digits). "2.3000.1.2" fails because the tail "1.2" holds a dot, and "2.3000."
// because its tail is empty.
bool isWaVersion(std::string_view text) {
  auto digits = [](std::string_view s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!text.starts_with("2.")) return false;
  text.remove_prefix(2);
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  return digits(text.substr(0, dot), 4, 4) && digits(text.substr(dot + 1), 1, 12);
}

wa::engine::StartEngine engineStarter() {
  return [](const wa::engine::EngineCommand& command)
             -> Result<std::unique_ptr<wa::engine::EngineProcess>> {
    auto child = desktop::startChild(command.program.string(), command.args, command.workDir);
    if (!child) return std::unexpected(child.error());
    return std::unique_ptr<wa::engine::EngineProcess>(
        std::make_unique<ChildEngine>(std::move(*child)));
  };
}

}  // namespace bw
