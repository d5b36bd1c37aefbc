// FTP servers that cannot be installed beside vsftpd (their packages
// conflict with it) or that need a module: proftpd with its proxy module and
// pure-ftpd. scripts/install-deps keeps their Debian packages in one folder;
// each test unpacks them (dpkg-deb -x) into its own folder and starts them
// from there at a free port, through ServerProcess.
//
// Both run unprivileged: as root the servers are started as "nobody", and
// the folders they use are handed to that user.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/ServerProcess.h"
#include "support/TestEnv.h"

namespace debserver {

const int kNobody = 65534;

// Where scripts/install-deps keeps the packages.
inline std::string PackageFolder()
{
    const char* folder = getenv("BACKUP_TEST_DEBS");
    return folder && *folder ? folder : "/var/cache/backup-test-debs";
}

// Unpacks each package's file of the package folder into folder; empty when
// all went well, else what is missing.
inline std::string Unpack(const std::vector<std::string>& packages, const std::string& folder)
{
    for (const std::string& package : packages) {
        std::string deb;
        testenv::Run("ls " + testenv::Quote(PackageFolder()) + "/" + package + "_*.deb 2>/dev/null | tail -n 1", &deb);
        while (!deb.empty() && deb.back() == '\n')
            deb.pop_back();
        if (deb.empty())
            return "no package " + package + " in " + PackageFolder() + " (run scripts/install-deps)";
        if (testenv::Run("dpkg-deb -x " + testenv::Quote(deb) + " " + testenv::Quote(folder)) != 0)
            return "dpkg-deb -x failed on " + deb;
    }
    return "";
}

// The command prefix that drops root: nothing for another user.
inline std::vector<std::string> Unprivileged()
{
    if (::getuid() != 0)
        return {};
    return {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups"};
}

// Makes path (and what is in it) the unprivileged server's own.
inline bool HandOver(const std::string& path)
{
    if (::getuid() != 0)
        return true;
    return testenv::Run("chown -R " + std::to_string(kNobody) + ":" + std::to_string(kNobody) + " " +
                        testenv::Quote(path)) == 0;
}

// proftpd as a forward FTP proxy (mod_proxy) with one proxy user, the
// ProxyForwardMethod given ("user@host", "proxyuser,user@host",
// "proxyuser@host,user"), in folder (which must exist and be reachable by
// "nobody"). Its logs are folder/system.log and folder/proxy.log.
inline bool StartProftpdProxy(testenv::ServerProcess& server, int* port, const std::string& folder,
                              const std::string& method, const std::string& proxyUser,
                              const std::string& proxyPassword, std::string* error)
{
    std::string root = folder + "/pkg";
    *error = Unpack({"proftpd-core", "proftpd-mod-proxy"}, root);
    if (!error->empty())
        return false;
    std::string hash;
    testenv::Run("openssl passwd -1 " + testenv::Quote(proxyPassword), &hash);
    while (!hash.empty() && hash.back() == '\n')
        hash.pop_back();
    testenv::Run("mkdir -p " + testenv::Quote(folder + "/tables") + " " + testenv::Quote(folder + "/home"));
    testenv::WriteFile(folder + "/passwd", proxyUser + ":" + hash + ":" + std::to_string(kNobody) + ":" +
                                               std::to_string(kNobody) + "::" + folder + "/home:/bin/false\n");
    testenv::WriteFile(folder + "/group", "nogroup:x:" + std::to_string(kNobody) + ":\n");
    testenv::Run("chmod 600 " + testenv::Quote(folder + "/passwd") + " && chmod 755 " + testenv::Quote(folder));
    // mod_proxy calls into OpenSSL, which only the TLS module (another
    // package) would bring into the process.
    std::string libssl;
    testenv::Run("ls /usr/lib/*/libssl.so.3 | head -n 1", &libssl);
    while (!libssl.empty() && libssl.back() == '\n')
        libssl.pop_back();
    // The user the server runs as, who it stays.
    std::string user = "nobody", group = "nogroup";
    if (::getuid() != 0) {
        testenv::Run("id -un", &user);
        testenv::Run("id -gn", &group);
        user.pop_back();
        group.pop_back();
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        *port = testenv::FreePort();
        std::string conf = folder + "/proftpd.conf";
        testenv::WriteFile(
            conf, "ServerType standalone\nDefaultServer on\nServerName \"test proxy\"\nPort " + std::to_string(*port) +
                      "\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\nUser " + user + "\nGroup " + group +
                      "\n<IfModule mod_ctrls.c>\n  ControlsEngine off\n</IfModule>\n"
                      "PidFile " + folder + "/proftpd.pid\nScoreboardFile " + folder + "/proftpd.scoreboard\n"
                      "ModulePath " + root + "/usr/lib/proftpd\nLoadModule mod_proxy.c\n"
                      "WtmpLog off\nTransferLog NONE\nSystemLog " + folder + "/system.log\nUseReverseDNS off\n"
                      "DelayEngine off\nRequireValidShell off\nAuthOrder mod_auth_file.c\n"
                      "AuthUserFile " + folder + "/passwd\nAuthGroupFile " + folder + "/group\n"
                      "ProxyEngine on\nProxyRole forward\nProxyForwardMethod " + method + "\n"
                      "ProxyTables " + folder + "/tables\nProxyLog " + folder + "/proxy.log\n"
                      "<Class local>\n  From 127.0.0.1\n  ProxyForwardEnabled on\n</Class>\n");
        if (!HandOver(folder))
            break;
        std::vector<std::string> argv = {"env", "LD_PRELOAD=" + libssl};
        for (const std::string& word : Unprivileged())
            argv.push_back(word);
        argv.insert(argv.end(), {root + "/usr/sbin/proftpd", "-n", "-c", conf});
        if (server.Start(argv, *port))
            return true;
    }
    *error = "proftpd did not start: " + server.Log() + testenv::ReadFile(folder + "/system.log");
    return false;
}

// pure-ftpd serving root (which it is given to) to the virtual user
// user/password from its own password database in folder; only that user,
// no anonymous logins, no chroot, passive ports from the free range.
inline bool StartPureFtpd(testenv::ServerProcess& server, int* port, const std::string& folder,
                          const std::string& root, const std::string& user, const std::string& password,
                          std::string* error)
{
    std::string pkg = folder + "/pkg";
    *error = Unpack({"pure-ftpd"}, pkg);
    if (!error->empty())
        return false;
    std::string uid = std::to_string(::getuid() == 0 ? kNobody : (int)::getuid());
    std::string gid = std::to_string(::getuid() == 0 ? kNobody : (int)::getgid());
    std::string out;
    if (testenv::Run("printf '%s\\n%s\\n' " + testenv::Quote(password) + " " + testenv::Quote(password) + " | " +
                         testenv::Quote(pkg + "/usr/bin/pure-pw") + " useradd " + testenv::Quote(user) + " -u " +
                         uid + " -g " + gid + " -d " + testenv::Quote(root) + " -f " +
                         testenv::Quote(folder + "/passwd") + " -m -F " + testenv::Quote(folder + "/users.pdb") +
                         " 2>&1",
                     &out) != 0) {
        *error = "pure-pw failed: " + out;
        return false;
    }
    if (!HandOver(root)) {
        *error = "cannot hand the server folder over";
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        *port = testenv::FreePort();
        if (server.Start({pkg + "/usr/sbin/pure-ftpd", "-S", "127.0.0.1," + std::to_string(*port), "-l",
                          "puredb:" + folder + "/users.pdb", "-E", "-H", "-p", "40000:60000"},
                         *port))
            return true;
    }
    *error = "pure-ftpd did not start: " + server.Log();
    return false;
}

}  // namespace debserver
