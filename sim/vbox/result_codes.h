// The names of VirtualBox's result codes (the "Details: code NAME (0x...)"
// of its error lines), for the stand-in's own errors and for people reading
// a code that came back as a decimal number.
#ifndef VMC_SIM_VBOX_RESULT_CODES_H
#define VMC_SIM_VBOX_RESULT_CODES_H

namespace vboxsim {

// The name VirtualBox on Linux gives code, or null when it is not one of
// the codes known here.
const char* result_code_name(unsigned code);

}  // namespace vboxsim

#endif
