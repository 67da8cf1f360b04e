// The C face of the library: each export is a few lines over the C++ inside,
// and no exception gets past it.
#include <memory>

#include "calibration/calibration.h"
#include "device/device.h"
#include "device/operations.h"
#include "device/rtu_link.h"
#include "device/tcp_link.h"
#include "fieldlink.h"

namespace {

using fieldlink::device::Device;

Device* device_of(DeviceHandle handle) { return reinterpret_cast<Device*>(handle); }

// A handle over `link`, or null when the link could not be made.
DeviceHandle handle_over(std::unique_ptr<fieldlink::device::Link> link) {
  if (!link) return nullptr;
  return reinterpret_cast<DeviceHandle>(new Device(std::move(link)));
}

// Runs `body`; anything thrown becomes `failure`.
template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// A device operation: -1 for a null handle, before anything else happens.
template <typename Body>
int on_device(DeviceHandle handle, Body&& body) noexcept {
  if (handle == nullptr) return -1;
  return guarded(-1, [&] { return body(*device_of(handle)); });
}

}  // namespace

extern "C" {

DeviceHandle FIELDLINK_CALL CreatePlcDevice(const char* address, int port) {
  return guarded<DeviceHandle>(
      nullptr, [&] { return handle_over(fieldlink::device::TcpLink::create(address, port)); });
}

DeviceHandle FIELDLINK_CALL CreateWrDevice(const char* device, int baud, char parity, int data_bits,
                                           int stop_bits) {
  return guarded<DeviceHandle>(nullptr, [&] {
    return handle_over(
        fieldlink::device::RtuLink::create(device, baud, parity, data_bits, stop_bits));
  });
}

int FIELDLINK_CALL ConnectDevice(DeviceHandle handle) {
  return on_device(handle, [](Device& d) { return d.connect(); });
}

int FIELDLINK_CALL Disconnect(DeviceHandle handle) {
  guarded(0, [&] {
    if (handle != nullptr) device_of(handle)->disconnect();
    return 0;
  });
  return 1;
}

int FIELDLINK_CALL DestroyDevice(DeviceHandle handle) {
  guarded(0, [&] {
    delete device_of(handle);
    return 0;
  });
  return 1;
}

int FIELDLINK_CALL ReadVcc(DeviceHandle handle, unsigned short* vcc) {
  return on_device(handle, [&](Device& d) { return fieldlink::device::read_vcc(d, vcc); });
}

int FIELDLINK_CALL ReadWeight(DeviceHandle handle, unsigned short* weight) {
  return on_device(handle, [&](Device& d) { return fieldlink::device::read_weight(d, weight); });
}

int FIELDLINK_CALL ReadDatas(DeviceHandle handle, unsigned short* words, unsigned short count) {
  return on_device(handle,
                   [&](Device& d) { return fieldlink::device::read_datas(d, words, count); });
}

int FIELDLINK_CALL ReadState(DeviceHandle handle, unsigned short* value, unsigned short* state) {
  return on_device(handle,
                   [&](Device& d) { return fieldlink::device::read_state(d, value, state); });
}

int FIELDLINK_CALL ResponseState(DeviceHandle handle, unsigned short state) {
  return on_device(handle, [&](Device& d) { return fieldlink::device::response_state(d, state); });
}

int FIELDLINK_CALL UploadData(DeviceHandle handle, unsigned short* block, unsigned short count) {
  return on_device(handle,
                   [&](Device& d) { return fieldlink::device::upload_data(d, block, count); });
}

int FIELDLINK_CALL WriteParams(DeviceHandle handle, unsigned short p1, unsigned short p2,
                               unsigned short p3, unsigned short p4, unsigned short p5) {
  return on_device(handle, [&](Device& d) {
    const std::uint16_t params[5] = {p1, p2, p3, p4, p5};
    return fieldlink::device::write_params(d, params);
  });
}

int FIELDLINK_CALL SendCommands(DeviceHandle handle, unsigned short command,
                                unsigned short parameter, unsigned int seconds,
                                unsigned int microseconds) {
  return on_device(handle, [&](Device& d) {
    return fieldlink::device::send_commands(d, command, parameter, {seconds, microseconds});
  });
}

int FIELDLINK_CALL Linearize(const float* x, const float* y, double* c, int m, int n) {
  return fieldlink::calibration::linearize(x, y, c, m, n);
}

double FIELDLINK_CALL CalcValue(unsigned short raw, double c0, double c1, double c2, double c3,
                                double c4) {
  return fieldlink::calibration::calc_value(raw, c0, c1, c2, c3, c4);
}

}  // extern "C"
