// The device models of the simulated machine: the MPX 3, its drivers and firmware, the host. What
// they offer the door and each other; each keeps its state in a part of the world (sim.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct pci_access;

namespace sim {

// Every model, installed into a world being built: the host, the PCI bus, the channel drivers,
// the hardware behind "/dev/mem", the firmware.
void install_models();

// ---- physical memory ----
// Register accesses through a "/dev/mem" mapping; implemented by the memory model (devmem.cpp).
uint32_t mmio_read(const volatile void* p, int width);
void mmio_write(volatile void* p, int width, uint32_t value);

// ---- host commands ----
// Output of a probe command as the simulated host would print it, and its exit status; -1 when
// the shell cannot be started.
int run_command(const char* command, std::string* output);

// ---- the processor's firmware, as the channel drivers see it (firmware.cpp) ----
bool fw_answering();                                  // false while the processor reboots
// True while the rebooting processor makes its drivers refuse new channels
// (firmware.reboot_answers_after); otherwise a reboot only silences it.
bool fw_refuses_channels();
void fw_receive(const uint8_t* packet, size_t len);   // a request arrives from the host
size_t fw_reply_pending();                            // length of the next ready reply, 0 for none
size_t fw_take_reply(uint8_t* out, size_t cap);       // copies min(len, cap); returns the full length
// Transport faults the firmware model injects per exchange: 0, or an errno value for the host's
// send (EBUSY: no free slot) or receive (EIO: channel dropped).
int fw_send_fault();
int fw_recv_fault();

// ---- install procedures of the device models, called once when the world is built ----
void install_pci();
void install_host();
void install_channel();
void install_hardware();
void install_firmware();

// ---- the simulated PCI bus (pci.cpp) ----
// The libpci hook of the door: points a fresh access object at the simulated bus.
void pci_setup(struct pci_access* access);
// The MPX 3 function's configuration space as the bus holds it now (libpci's writes included);
// all ones when the function is absent.
uint32_t pci_config_read(unsigned offset, int width);
// True while any MPX 3 function decodes memory (command bit 1): the functions share one REGMBAR,
// and which of them the host enables is libpci's order, which follows the folder listing.
bool pci_mpx_decodes_memory();

}  // namespace sim
