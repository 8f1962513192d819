/*
 * Holds the two constant sets of interface texts and hands out one of them by reference. Both sets
 * last as long as the process, so a Run can keep its reference without owning anything. Titles and
 * the "installed" texts begin with a space because they are joined directly after the product
 * name.
 */
#include "setup/texts.hpp"

namespace bw::setup {
namespace {

// Placeholders are filled by position, so their order must be the same in both languages. For
// confirmInstall that is action, product, version, folder, note. A field left out of this list
// would be a null pointer, not an empty text.
constexpr Texts kChinese{
    .installTitle = " 安装程序",
    .uninstallTitle = " 卸载",
    .confirmInstall = "即将{} {} {} 到：\n\n{}\n\n不需要管理员权限。{}\n\n继续吗？",
    .actionInstall = "安装",
    .actionUpdate = "更新",
    .noteUpdate = "你的账号设置和数据会保留。",
    .cannotCreateFolder = "无法创建安装目录：{}",
    .damaged = "安装包已损坏，请重新下载：{}",
    .cannotCopy = "复制程序文件失败（程序是否还在运行？）：{}",
    .askAutostart =
        "要让它开机自动启动吗？\n\n"
        "开机后会在后台运行（只显示右下角托盘图标），定时通知和自动回复就不会漏掉。\n"
        "以后可以在软件的“系统”页修改。",
    .installed = " 已安装完成。\n\n桌面和开始菜单里都有快捷方式。现在打开吗？",
    .installedNoShortcuts =
        " 已安装完成（快捷方式创建失败，请到安装目录里直接运行）。\n\n现在打开吗？",
    .uninstallShortcut = "卸载 ",
    .confirmUninstall = "确定要卸载 Brasswick 吗？",
    .askKeepData =
        "要保留你的数据吗（账号设置、素材库、统计）？\n\n"
        "选“是”只删除程序，以后重新安装会接着使用这些数据；选“否”全部删除。",
    .uninstalled = "已卸载。",
};

// In askKeepData, Yes must go on meaning "keep": uninstall deletes the data on any other answer.
// With actionUpdate, confirmInstall begins "About to update Brasswick 3.0 to:".
constexpr Texts kEnglish{
    .installTitle = " Setup",
    .uninstallTitle = " Uninstall",
    .confirmInstall =
        "About to {} {} {} to:\n\n{}\n\nNo administrator rights needed. {}\n\nContinue?",
    .actionInstall = "install",
    .actionUpdate = "update",
    .noteUpdate = "Your account settings and data will be kept.",
    .cannotCreateFolder = "Cannot create the install folder: {}",
    .damaged = "The installer is damaged. Please download it again: {}",
    .cannotCopy = "Could not copy the program files (is the app still running?): {}",
    .askAutostart =
        "Start it automatically when Windows starts?\n\n"
        "It will run in the background (only a tray icon is shown) so scheduled "
        "announcements and auto-replies are never missed.\n"
        "You can change this later on the System page.",
    .installed =
        " is installed.\n\nShortcuts were added to the desktop and Start menu. Open it now?",
    .installedNoShortcuts =
        " is installed (the shortcuts could not be created — run it from the "
        "install folder).\n\nOpen it now?",
    .uninstallShortcut = "Uninstall ",
    .confirmUninstall = "Uninstall Brasswick?",
    .askKeepData =
        "Keep your data (account settings, media library, statistics)?\n\n"
        "Yes removes only the program, so a later install goes on with the same data; "
        "No removes everything.",
    .uninstalled = "Uninstalled.",
};

}  // namespace

const Texts& texts(bool chinese) { return chinese ? kChinese : kEnglish; }

}  // namespace bw::setup
