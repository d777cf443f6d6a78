// Host checks of the VM object: finding VBoxManage, the VirtualBox home, the
// installed version and guest additions, whether VirtualBox answers, and
// whether the VM, its disk or the remote desktop extension pack are known.
// The operations are members of VBOX_BASE and vboxmanage::VBOX_VM; the helpers
// below are the pure parts of them.
#ifndef VMC_VM_VBOX_HOST_CHECKS_H
#define VMC_VM_VBOX_HOST_CHECKS_H

#include <string>

// The search path with the VirtualBox directory put in front: "/usr/bin/"
// when it holds VBoxManage, else "/usr/local/bin/" when that does, else path
// unchanged.
std::string vbox_search_path(const std::string& path, bool in_usr_local_bin, bool in_usr_bin);

// Reads "%d.%d.%d" from the output of "--version" with its line ends
// removed. False when fewer than three numbers are read.
bool parse_vbox_version(const std::string& output, int& major, int& minor, int& release);

// The text after the first occurrence of key up to the line end, with white
// space stripped at both ends; false when key is absent.
bool value_after(const std::string& output, const char* key, std::string& value);

#endif
