// Names of the BlueZ D-Bus API (doc/org.bluez.*.rst in BlueZ), the GATT
// identifiers of the headset, and the time limits of our calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vorna::ble::defs {

inline constexpr std::string_view kLogTarget = "vorna_sdk::ble::lib";

// --- bus -------------------------------------------------------------------
inline constexpr const char* kBluezService = "org.bluez";
inline constexpr std::string_view kBluezRoot = "/org/bluez";
// Device ids are object paths without this prefix.
inline constexpr std::string_view kBluezPathPrefix = "/org/bluez/";
// Used when DBUS_SYSTEM_BUS_ADDRESS is not set (the well-known default system bus socket).
inline constexpr const char* kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";

inline constexpr const char* kDbusService = "org.freedesktop.DBus";
inline constexpr const char* kDbusPath = "/org/freedesktop/DBus";
inline constexpr const char* kDbusInterface = "org.freedesktop.DBus";
inline constexpr const char* kLocalInterface = "org.freedesktop.DBus.Local";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";

// --- BlueZ interfaces --------------------------------------------------------
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";

// --- error names -------------------------------------------------------------
inline constexpr std::string_view kErrorInProgress = "org.bluez.Error.InProgress";
inline constexpr std::string_view kErrorAlreadyConnected = "org.bluez.Error.AlreadyConnected";
inline constexpr std::string_view kErrorNoReply = "org.freedesktop.DBus.Error.NoReply";
inline constexpr std::string_view kErrorNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";

// --- GATT --------------------------------------------------------------------
inline constexpr std::string_view kPrimaryServiceUuid = "4de5a20c-0001-ae20-bf63-0242ac130002";
inline constexpr std::string_view kRxCharacteristicUuid = "4de5a20c-0003-ae20-bf63-0242ac130002";
inline constexpr std::string_view kBatteryLevelUuid = "00002a19-0000-1000-8000-00805f9b34fb";

// Characteristic property bits (Bluetooth Core Vol 3 Part G 3.3.1.1), from BlueZ's Flags strings.
inline constexpr uint8_t kPropBroadcast = 0x01;
inline constexpr uint8_t kPropRead = 0x02;
inline constexpr uint8_t kPropWriteWithoutResponse = 0x04;
inline constexpr uint8_t kPropWrite = 0x08;
inline constexpr uint8_t kPropNotify = 0x10;
inline constexpr uint8_t kPropIndicate = 0x20;
inline constexpr uint8_t kPropAuthenticatedSignedWrites = 0x40;
inline constexpr uint8_t kPropExtendedProperties = 0x80;

// --- time limits -------------------------------------------------------------
using std::chrono::milliseconds;
// An ordinary method call (properties, discovery, notify, read, write).
inline constexpr milliseconds kCallTimeout{5000};
// Device1.Connect: BlueZ itself gives up on LE connections after about 30 s.
inline constexpr milliseconds kConnectTimeout{30000};
// From Connect's reply to ServicesResolved.
inline constexpr milliseconds kServicesTimeout{30000};
// BlueZ refuses a write request while the previous one is in flight (InProgress):
// retry for this long, pausing kWriteRetryPause between tries.
inline constexpr milliseconds kWriteRetryWindow{2000};
inline constexpr milliseconds kWriteRetryPause{5};

// Bounds on what a slow consumer can make us hold.
inline constexpr std::size_t kEventQueueLimit = 8192;
inline constexpr std::size_t kNotificationQueueLimit = 65536;
// Notifications that arrive between StartNotify and the first notification stream.
inline constexpr std::size_t kEarlyNotificationLimit = 1024;

}  // namespace vorna::ble::defs
