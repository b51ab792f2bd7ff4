// The BLE library's pure parts: ids, UUIDs, property bits, the object tree.
#include "ble/bluez_client.hpp"
#include "ble/object_tree.hpp"
#include "ble/uuid.hpp"

#include <gtest/gtest.h>

using namespace vorna::ble;
using vorna::ble::dbus::Value;

// A device id is its object path minus the /org/bluez/ prefix, and for this path each conversion
// undoes the other.
TEST(BleDeviceId, IsTheObjectPathWithoutTheBluezPrefix) {
    EXPECT_EQ(device_id_from_path("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"), "hci0/dev_AA_BB_CC_DD_EE_FF");
    EXPECT_EQ(path_from_device_id("hci0/dev_AA_BB_CC_DD_EE_FF"), "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF");
}

TEST(BleDeviceId, ThatWouldNotFormAValidObjectPathIsRefused) {
    // libdbus aborts the process on such paths; they must never reach it.
    const std::string ids[] = {"",
                               "/",
                               "hci0/",
                               "hci0//dev_AA",
                               "hci0/dev-AA",
                               "hci0/dev AA",
                               "hci0/d\xc3\xa9v",
                               std::string("hci0/dev_AA\0/x", 14),
                               "../hci0"};
    // path_from_device_id returns an empty result for each id: empty, a bare slash, a trailing or
    // doubled slash, a hyphen, a space, non-ASCII bytes, a NUL inside the 14-character string, and
    // a parent reference.
    for (auto& id : ids) EXPECT_FALSE(path_from_device_id(id)) << id;
}

TEST(BleUuid, AcceptsTheStandardFormsInAnyCase) {
    const std::string canonical = "4de5a20c-0001-ae20-bf63-0242ac130002";
    // Every accepted form normalizes to the lowercase hyphenated text: upper case, 32 bare hex
    // digits, braces, and the urn:uuid: prefix.
    for (const char* text : {"4de5a20c-0001-ae20-bf63-0242ac130002", "4DE5A20C-0001-AE20-BF63-0242AC130002",
                             "4de5a20c0001ae20bf630242ac130002", "{4de5a20c-0001-ae20-bf63-0242ac130002}",
                             "urn:uuid:4de5a20c-0001-ae20-bf63-0242ac130002"})
        EXPECT_EQ(normalize_uuid(text), canonical) << text;
    // Rejected: non-hex text, the empty string, 35 characters, a non-hex digit, hyphens in the
    // wrong places, and braces around the unhyphenated form.
    for (const char* text :
         {"not-a-uuid", "", "4de5a20c-0001-ae20-bf63-0242ac13000", "4de5a20c-0001-ae20-bf63-0242ac13000g",
          "4de5a20c00-01-ae20-bf63-0242ac130002", "{4de5a20c0001ae20bf630242ac130002}"})
        EXPECT_FALSE(normalize_uuid(text)) << text;
}

TEST(BleCharacteristic, FlagsMapToGattPropertyBits) {
    // Bits follow the GATT property byte: read 0x02 plus notify 0x10 gives 0x12, write without
    // response 0x04 plus write 0x08 gives 0x0C, and broadcast 0x01, indicate 0x20, signed writes
    // 0x40 and extended properties 0x80 give 0xE1.
    EXPECT_EQ(property_bits({"read", "notify"}), 0x12);
    EXPECT_EQ(property_bits({"write-without-response", "write"}), 0x0C);
    EXPECT_EQ(property_bits({"broadcast", "indicate", "authenticated-signed-writes", "extended-properties"}), 0xE1);
    EXPECT_EQ(property_bits({"encrypt-read", "reliable-write"}), 0);  // BlueZ-only flags carry no GATT bit
}

TEST(BleObjectTree, TracksAddsChangesAndRemovals) {
    ObjectTree tree;
    const std::string dev = "/org/bluez/hci0/dev_A", chr = dev + "/service000a/char000b";
    // Four objects, among them dev_A1, whose path begins with the text of dev_A's path but does
    // not lie below it.
    tree.add("/org/bluez/hci0", {{"org.bluez.Adapter1", {{"Powered", Value(true)}}}});
    tree.add(dev, {{"org.bluez.Device1", {{"RSSI", Value(int64_t{-40})}, {"Name", Value(std::string("x"))}}}});
    tree.add(chr, {{"org.bluez.GattCharacteristic1", {}}});
    tree.add("/org/bluez/hci0/dev_A1", {{"org.bluez.Device1", {}}});  // a sibling sharing the prefix

    // change applies new values and removes invalidated names in one call, and returns false for a
    // path the tree does not hold.
    EXPECT_TRUE(tree.change(dev, "org.bluez.Device1", {{"RSSI", Value(int64_t{-50})}}, {"Name"}));
    auto* props = tree.find(dev, "org.bluez.Device1");
    ASSERT_TRUE(props);
    EXPECT_EQ(*dbus::get<int64_t>(*props, "RSSI"), -50);
    EXPECT_FALSE(props->count("Name"));
    EXPECT_FALSE(tree.change("/org/bluez/hci9", "org.bluez.Adapter1", {}, {}));

    // paths_with matches by path subtree, so the sibling dev_A1 is not under dev, while both
    // devices are under the adapter.
    EXPECT_EQ(tree.paths_with("org.bluez.GattCharacteristic1", dev), std::vector<std::string>{chr});
    EXPECT_EQ(tree.paths_with("org.bluez.Device1", "/org/bluez/hci0").size(), 2u);
    EXPECT_EQ(device_path_of(chr), dev);
    EXPECT_EQ(parent_path(dev), "/org/bluez/hci0");

    // remove_subtree deletes dev and its characteristic but leaves the sibling; removing an
    // object's only interface removes the object itself.
    tree.remove_subtree(dev);
    EXPECT_FALSE(tree.find(chr, "org.bluez.GattCharacteristic1"));
    EXPECT_TRUE(tree.find("/org/bluez/hci0/dev_A1", "org.bluez.Device1"));
    tree.remove("/org/bluez/hci0", {"org.bluez.Adapter1"});
    EXPECT_FALSE(tree.objects().count("/org/bluez/hci0"));
}
