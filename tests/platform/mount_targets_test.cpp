/*
 * Pins the path rules for a mount's target. A target is resolved against the instance home
 * /home/orlena, the resolved path is judged against the system folders, and the last name of the
 * source folder supplies a default. The forbidden check copes with doubled and trailing slashes
 * itself but does not resolve, so an empty target passes it and ".." has to be resolved first.
 */
#include <kestrovia/platform/mount_targets.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace kestrovia::utils;

TEST(MountTargets, ResolvesTargetsUnderTheInstanceHome)
{
    struct Case
    {
        QString target, resolved;
    };
    // Only a lone "~" or a leading "~/" stands for the home; "~user" and "~~" are ordinary folder
    // names and land below it.
    const Case cases[] = {
        {"~", "/home/orlena"},
        {"~/", "/home/orlena"},
        {"~/a//b/", "/home/orlena/a/b"},
        {"a/../b", "/home/orlena/b"},
        {"data", "/home/orlena/data"},
        {"", "/home/orlena"},
        {"/srv", "/srv"},
        {"/srv/./x/", "/srv/x"},
        {"//", "/"},
        {"~user/data", "/home/orlena/~user/data"},
        {"~~/x", "/home/orlena/~~/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolved_mount_target(c.target), c.resolved) << c.target.toStdString();
}

TEST(MountTargets, ForbidsSystemFoldersAndTheHomesThemselves)
{
    for (const QString target :
         {"/", "//", "/dev", "/proc/1", "/sys/", "/dev/sda/x", "/home", "/home/", "/home/orlena",
          "/home//orlena/", "//home/orlena//", "/etc", "/etc/", "//usr", "/bin", "/lib", "/boot",
          "/var", "/root/"})
        EXPECT_TRUE(is_forbidden_mount_target(target)) << target.toStdString();
    // A shared prefix is not enough (/devices, /rooted), and /etc, /usr and /var are refused only
    // as the folder itself, unlike /dev and /proc.
    for (const QString target :
         {"/home/orlena/x", "/home/other", "/devices", "/srv", "/home/orlena/orlena",
          "/home/orlena/orlena/", "/proce", "", "/etc/app", "/usr/local/share", "/var/www",
          "/library", "/rooted", "/mnt/etc"})
        EXPECT_FALSE(is_forbidden_mount_target(target)) << target.toStdString();
    // What a target resolves to counts: "/mnt/../etc" is /etc.
    EXPECT_TRUE(is_forbidden_mount_target(resolved_mount_target("/mnt/../etc")));
    // "~" is /home/orlena, so two steps up reach "/" and the result is /usr.
    EXPECT_TRUE(is_forbidden_mount_target(resolved_mount_target("~/../../usr/")));
}

TEST(MountTargets, DefaultTargetIsTheSourceFolderInTheHome)
{
    EXPECT_EQ(default_mount_target(""), "");
    EXPECT_EQ(default_mount_target("/"), "");
    EXPECT_EQ(default_mount_target("/home/me/projects"), "/home/orlena/projects");
    EXPECT_EQ(default_mount_target("/home/me/projects/"), "/home/orlena/projects");
    EXPECT_EQ(default_mount_target("/home/me/projects/src/.."), "/home/orlena/projects");
    // "." has no name of its own, so the default takes the name of the working directory.
    const auto here = QString::fromStdString(std::filesystem::current_path().filename().string());
    EXPECT_EQ(default_mount_target("."), "/home/orlena/" + here);
}
