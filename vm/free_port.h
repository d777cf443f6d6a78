// A free TCP port on the loopback address, as the system assigns one to a
// socket bound to port 0. The port is free when returned, not reserved.
#ifndef VMC_VM_FREE_PORT_H
#define VMC_VM_FREE_PORT_H

// 0 with port set; the system error number when no socket can be made or the
// address not read back; -180 when binding fails.
int get_free_port(int& port);

#endif
