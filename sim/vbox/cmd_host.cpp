// The host reports: --version and list (hostinfo, systemproperties,
// bridgedifs, extpacks, vms, runningvms, hdds, dvds, floppies).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/vbox/cli.h"
#include "sim/vbox/host_cpu.h"

namespace vboxsim {

namespace {

// Cuts the version at the first 'r' or '_', whichever comes first: "7.0.10r1234" gives "7.0.10".
// With neither in the string, find_first_of returns npos and the whole string is kept.
std::string version_number(const Settings& s) {
  size_t r = s.version.find_first_of("r_");
  return s.version.substr(0, r);
}

}  // namespace

int cmd_version(Cli& c) {
  printf("%s\n", c.settings.version.c_str());
  return kExitOk;
}

// Picks the report by the second argument; each branch prints to stdout and returns kExitOk
// itself. A missing argument becomes an empty name, matches no branch and ends at the syntax error
// like an unknown one. Host facts come from the settings or are fixed text, while machines and
// media are read from the store.
int cmd_list(Cli& c) {
  std::string what = c.args.size() > 1 ? c.args[1] : "";
  const Settings& s = c.settings;
  if (what == "hostinfo") {
    // This setting makes the command succeed without printing a line, so a caller sees exit code 0
    // together with empty output.
    if (s.hostinfo == "empty") return kExitOk;
    printf("Host Information:\n\nHost time: %s\n", iso_time_now().c_str());
    int n = s.processor_count;
    printf("Processor online count: %d\nProcessor count: %d\nProcessor online core count: %d\n"
           "Processor core count: %d\n", n, n, n, n);
    // One answer from the host serves three lines: hardware virtualization, nested paging and
    // unrestricted guest are reported as present or absent together.
    const char* hw = host_has_hw_virtualization() ? "yes" : "no";
    printf("Processor supports HW virtualization: %s\nProcessor supports PAE: yes\n"
           "Processor supports long mode: yes\nProcessor supports nested paging: %s\n"
           "Processor supports unrestricted guest: %s\nProcessor supports nested HW virtualization: no\n",
           hw, hw, hw);
    for (int i = 0; i < n; ++i)
      printf("Processor#%d speed: 2600 MHz\nProcessor#%d description: Intel(R) Xeon(R) CPU @ 2.60GHz\n", i, i);
    printf("Memory size: 16384 MByte\nMemory available: 12288 MByte\nOperating system: Linux\n"
           "Operating system version: 6.1.0\n");
    return kExitOk;
  }
  if (what == "systemproperties") {
    std::string ga = s.guest_additions.empty() ? c.home + "/VBoxGuestAdditions.iso" : s.guest_additions;
    // Drops the last dotted part, so "7.0.10r1234" becomes "7.0.10" and then "7.0"; the loop below
    // turns the dot into an underscore. A version without a dot passes through whole, as rfind
    // returns npos.
    std::string api = version_number(s).substr(0, version_number(s).rfind('.'));
    for (char& ch : api) ch = ch == '.' ? '_' : ch;  // "7_0"
    printf("API version:                     %s\n", api.c_str());
    printf("Minimum guest RAM size:          4 Megabytes\nMaximum guest RAM size:          2097152 Megabytes\n"
           "Minimum video RAM size:          0 Megabytes\nMaximum video RAM size:          256 Megabytes\n"
           "Maximum guest monitor count:     64\nMinimum guest CPU count:         1\n"
           "Maximum guest CPU count:         64\n");
    printf("Default machine folder:          %s/VirtualBox VMs\n", getenv("HOME") ? getenv("HOME") : "");
    printf("Default hard disk format:        VDI\n");
    printf("Default Guest Additions ISO:     %s\n", ga.c_str());
    printf("Logging Level:                   all\n");
    return kExitOk;
  }
  if (what == "bridgedifs") {
    for (size_t i = 0; i < s.bridged_ifs.size(); ++i) {
      // The blank line goes before each block but the first, so the blocks are separated and no
      // blank line ends the list.
      if (i) printf("\n");
      printf("Name:            %s\nGUID:            00000000-0000-0000-0000-00000000000%zu\nDHCP:            Disabled\n"
             "IPAddress:       192.168.1.%zu\nNetworkMask:     255.255.255.0\nIPV6Address:     \n"
             "IPV6NetworkMaskPrefixLength: 0\nHardwareAddress: 52:54:00:12:34:%02zx\nMediumType:      Ethernet\n"
             "Wireless:        No\nStatus:          Up\nVBoxNetworkName: HostInterfaceNetworking-%s\n",
             s.bridged_ifs[i].c_str(), i % 10, i + 2, i + 0x56, s.bridged_ifs[i].c_str());
    }
    return kExitOk;
  }
  if (what == "extpacks") {
    if (s.extpack == "none") {
      printf("Extension Packs: 0\n");
      return kExitOk;
    }
    std::string v = version_number(s);
    // The revision is what follows the first 'r', "1234" for "7.0.10r1234", and "0" when the
    // version has none.
    std::string rev = s.version.find('r') != std::string::npos ? s.version.substr(s.version.find('r') + 1) : "0";
    // atoi stops at the first dot, so "6.1.50" counts as 6 and takes the older layout further
    // down.
    bool seven = atoi(v.c_str()) >= 7;
    if (s.extpack == "vnc") {
      printf("Extension Packs: 1\nPack no. 0:   VNC\nVersion:      %s\nRevision:     %s\nEdition:      \n"
             "Description:  VNC plugin module\nVRDE Module:  VBoxVNC\nUsable:       true \nWhy unusable: \n",
             v.c_str(), rev.c_str());
      return kExitOk;
    }
    // 7.0 renamed the pack and widened the layout; 7.2.6 moved VRDP into the
    // base package, leaving the pack's module fields empty.
    const char* vrde = s.extpack == "oracle-no-vrde" ? "" : "VBoxVRDP";
    if (!seven) {
      printf("Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVersion:      %s\n"
             "Revision:     %s\nEdition:      \nDescription:  USB 2.0 and USB 3.0 Host Controller, Host Webcam, "
             "VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\nVRDE Module:  %s\nUsable:       true \n"
             "Why unusable: \n", v.c_str(), rev.c_str(), vrde);
      return kExitOk;
    }
    // True when vrde is the empty string; it then also selects the shorter description and blanks
    // the crypto module.
    bool no_vrde = !*vrde;
    // The padding is passed as an argument instead of standing in the format, so that an empty
    // module field ends right at its colon with no trailing blanks.
    printf("Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\nVersion:        %s\n"
           "Revision:       %s\nEdition:\nDescription:    %s\nVRDE Module:%s%s\nCrypto Module:%s\n"
           "Usable:         true\nWhy unusable:\n",
           v.c_str(), rev.c_str(),
           no_vrde ? "Oracle Cloud Infrastructure integration, PXE ROM."
                   : "Oracle Cloud Infrastructure integration, VirtualBox RDP, PXE ROM, Disk Encryption, full VM "
                     "encryption.",
           no_vrde ? "" : "    ", vrde, no_vrde ? "" : "  VBoxPuelCrypto");
    return kExitOk;
  }
  if (what == "vms" || what == "runningvms") {
    bool running = what == "runningvms";
    with_store(c.home, false, [&](Store& st) {
      // Dead sessions are cleared first, so that a machine whose process is gone is not listed as
      // running on the strength of its old state.
      reap_dead_sessions(st);
      for (const auto& m : st.machines)
        if (!running || is_online_state(m.state)) printf("\"%s\" {%s}\n", m.name.c_str(), m.uuid.c_str());
      // A report returns false to the store, unlike the commands that change it and return true.
      return false;
    });
    return kExitOk;
  }
  if (what == "hdds" || what == "dvds" || what == "floppies") {
    // Maps the plural list name to the kind stored with a medium; the last case needs no test
    // because the condition above admits three names.
    std::string kind = what == "hdds" ? "disk" : what == "dvds" ? "dvd" : "floppy";
    with_store(c.home, false, [&](Store& st) {
      bool first = true;
      for (const auto& d : st.media) {
        if (d.kind != kind) continue;
        printf("%sUUID:           %s\nParent UUID:    base\nState:          created\nType:           %s\n"
               "Location:       %s\n", first ? "" : "\n", d.uuid.c_str(), d.type.c_str(), d.location.c_str());
        first = false;
      }
      return false;
    });
    return kExitOk;
  }
  return syntax_error("Unknown subcommand: " + what);
}

}  // namespace vboxsim
