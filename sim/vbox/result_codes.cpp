/*
 * Looks up the symbolic name of a numeric result code by walking a small fixed table. A code that
 * came back in decimal needs no conversion: 2159738887 is 0x80bb0007 and gives
 * VBOX_E_INVALID_OBJECT_STATE.
 */
#include "sim/vbox/result_codes.h"

namespace vboxsim {

// The name returned is a string literal, so it stays valid for the whole run and must not be
// freed.
const char* result_code_name(unsigned code) {
  struct NAME {
    unsigned code;
    const char* name;
  };
  // VirtualBox's own codes, then the XPCOM and COM ones it passes on.
  static const NAME names[] = {
      {0x80bb0001, "VBOX_E_OBJECT_NOT_FOUND"},
      {0x80bb0002, "VBOX_E_INVALID_VM_STATE"},
      {0x80bb0003, "VBOX_E_VM_ERROR"},
      {0x80bb0004, "VBOX_E_FILE_ERROR"},
      {0x80bb0005, "VBOX_E_IPRT_ERROR"},
      {0x80bb0006, "VBOX_E_PDM_ERROR"},
      {0x80bb0007, "VBOX_E_INVALID_OBJECT_STATE"},
      {0x80bb0008, "VBOX_E_HOST_ERROR"},
      {0x80bb0009, "VBOX_E_NOT_SUPPORTED"},
      {0x80bb000a, "VBOX_E_XML_ERROR"},
      {0x80bb000b, "VBOX_E_INVALID_SESSION_STATE"},
      {0x80bb000c, "VBOX_E_OBJECT_IN_USE"},
      {0x80bb000d, "VBOX_E_PASSWORD_INCORRECT"},
      {0x80bb000e, "VBOX_E_MAXIMUM_REACHED"},
      {0x80004001, "NS_ERROR_NOT_IMPLEMENTED"},
      {0x80004002, "NS_ERROR_NO_INTERFACE"},
      {0x80004003, "NS_ERROR_NULL_POINTER"},
      {0x80004004, "NS_ERROR_ABORT"},
      {0x80004005, "NS_ERROR_FAILURE"},
      {0x8000ffff, "NS_ERROR_UNEXPECTED"},
      {0x80070005, "E_ACCESSDENIED"},
      {0x8007000e, "NS_ERROR_OUT_OF_MEMORY"},
      {0x80070057, "NS_ERROR_INVALID_ARG"},
      {0x80080005, "CO_E_SERVER_EXEC_FAILURE"},
      {0x800706ba, "RPC_S_SERVER_UNAVAILABLE"},
      {0x800706be, "RPC_S_CALL_FAILED"},
  };
  for (const NAME& n : names) {
    // The first match wins, so a code added twice would keep its earlier name.
    if (n.code == code) return n.name;
  }
  // Callers must check for null before printing the name.
  return nullptr;
}

}  // namespace vboxsim
