/*
 * Turns the VirtualBox units' own codes, table entries and reasons into the plain values of
 * vm/vm_check.h. The answers come from the arguments and the OS type table, so no VM object is
 * needed.
 */
#include "vm/vm_check.h"

#include "vm/vbox/choices.h"
#include "vm/vbox/creation_plan.h"
#include "vm/vbox/os_types.h"

// VBOX_E_FILE_ERROR, and createvm's VBOX_E_OBJECT_NOT_FOUND.
const int creation_medium_missing = static_cast<int>(0x80BB0004u);
const int creation_os_type_refused = os_type_refused;
const int creation_no_acceleration = creation_needs_acceleration;

HV_RESULT creation_result(int code) { return hv_result(code); }

// For an unknown id, listed and description keep what the caller had in them.
bool known_os_type(const std::string& id, std::string& listed, std::string& description) {
  const OS_TYPE* t = find_os_type(id);
  if (!t) return false;
  listed = t->id;
  description = t->description;
  return true;
}

std::string job_vm_name(const APP_INIT_DATA& aid, bool standalone) { return vm_master_name_of(aid, standalone); }

std::vector<std::string> os_type_ids() {
  std::vector<std::string> ids;
  for (const OS_TYPE& t : virtualbox_os_types()) ids.push_back(t.id);
  return ids;
}

// Only the verdict's first reason is reported, so its order matters: UNDER_HYPERVISOR followed by
// FAILED_BEFORE gives under_hypervisor.
NO_ACCELERATION acceleration_refusal(const APP_INIT_DATA& aid) {
  ACCELERATION_FACTS facts;
  facts.cpu_features = aid.host_info.p_features;
  facts.client_major = aid.major_version;
  facts.client_minor = aid.minor_version;
  facts.client_release = aid.release;
  facts.vm_extensions_disabled = aid.vm_extensions_disabled;
  double nthreads = 0;
  // The verdict gets the VM's chosen CPU count, not the raw aid.ncpus.
  facts.vm_cpu_count = choose_cpu_count(aid.ncpus, nthreads);
  std::vector<ACCELERATION_REASON> reasons = acceleration_verdict(facts);
  if (reasons.empty()) return NO_ACCELERATION::none;
  switch (reasons.front()) {
    case NO_CPU_EXTENSIONS: return NO_ACCELERATION::no_cpu_extensions;
    case UNDER_HYPERVISOR: return NO_ACCELERATION::under_hypervisor;
    case FAILED_BEFORE: return NO_ACCELERATION::failed_before;
    case LEGACY_ONE_CPU: return NO_ACCELERATION::legacy_one_cpu;
  }
  // A reason added without its own case above would end here and read as no refusal.
  return NO_ACCELERATION::none;
}
