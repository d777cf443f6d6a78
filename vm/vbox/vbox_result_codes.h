// VirtualBox's result codes that callers outside the VM layer decide on,
// without the command runner that derives them.
#ifndef VMC_VM_VBOX_VBOX_RESULT_CODES_H
#define VMC_VM_VBOX_VBOX_RESULT_CODES_H

// VirtualBox result codes with a meaning of their own.
const int vbox_e_session_locked = static_cast<int>(0x80BB0007u);
const int vbox_e_service_failed = static_cast<int>(0x80080005u);
const int vbox_e_rpc_unavailable = static_cast<int>(0x800706BAu);

#endif
