"""The udev rule 70-harrik-usb.rules applied by the real udev rule engine (udevadm test) to
emulated USB devices: a umockdev testbed with the maker's instruments and others' devices.

Each run happens in a private mount namespace in which the udev rules folders hold only the rule
under test (or nothing, for the baseline), and /run and /dev are private, so that the udev database
that udevadm test writes never reaches the machine. What the rule does to a device is the
difference between the two runs: the properties it adds and the tags it gives."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

import cendra_unittest

RULE = pathlib.Path(os.environ["CENDRA_UDEV_RULE"])
CONTROL = "{CB3ED981-6125-4047-BC2A-292E370CC89A}"
TRACE = "{5A4DCD0E-A5FA-4778-BF05-A02574BF7341}"
HUB = "/devices/pci0000:00/0000:00:14.0/usb1"
# A private mount namespace; in a user namespace too when the test is not root.
UNSHARE = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]


def descriptors(vendor, product, interfaces):
    """The raw descriptors of a device with one configuration; interfaces: (class, subclass)."""
    device = bytes([18, 1, 0x00, 0x02, 0, 0, 0, 64, vendor & 0xFF, vendor >> 8, product & 0xFF,
                    product >> 8, 0x00, 0x01, 1, 2, 3, 1])
    body = b""
    for number, (cls, subclass) in enumerate(interfaces):
        body += bytes([9, 4, number, 0, 2, cls, subclass, 0, 4])
        body += bytes([7, 5, 0x01 + number, 2, 0x00, 0x02, 0])
        body += bytes([7, 5, 0x81 + number, 2, 0x00, 0x02, 0])
    total = 9 + len(body)
    config = bytes([9, 2, total & 0xFF, total >> 8, len(interfaces), 1, 0, 0x80, 50])
    return (device + config + body).hex().upper()


def device_record(port, devnum, vendor, product, interfaces):
    """A umockdev description of one USB device on port 1-<port> and its interfaces."""
    path = "%s/1-%d" % (HUB, port)
    blocks = []
    for number, (cls, subclass) in enumerate(interfaces):
        blocks.append("\n".join([
            "P: %s/1-%d:1.%d" % (path, port, number),
            "E: DEVTYPE=usb_interface",
            "E: INTERFACE=%d/%d/0" % (cls, subclass),
            "E: PRODUCT=%x/%x/100" % (vendor, product),
            "E: SUBSYSTEM=usb",
            "A: bAlternateSetting= 0",
            "A: bInterfaceClass=%02x" % cls,
            "A: bInterfaceNumber=%02x" % number,
            "A: bInterfaceProtocol=00",
            "A: bInterfaceSubClass=%02x" % subclass,
            "A: bNumEndpoints=02",
        ]))
    blocks.append("\n".join([
        "P: %s" % path,
        "N: bus/usb/001/%03d" % devnum,
        "E: BUSNUM=001",
        "E: DEVNAME=/dev/bus/usb/001/%03d" % devnum,
        "E: DEVNUM=%03d" % devnum,
        "E: DEVTYPE=usb_device",
        "E: MAJOR=189",
        "E: MINOR=%d" % (devnum - 1),
        "E: PRODUCT=%x/%x/100" % (vendor, product),
        "E: SUBSYSTEM=usb",
        "A: bDeviceClass=00",
        "A: bNumConfigurations=1",
        "A: bNumInterfaces= %d" % len(interfaces),
        "A: busnum=1",
        "A: devnum=%d" % devnum,
        "A: idProduct=%04x" % product,
        "A: idVendor=%04x" % vendor,
        "A: manufacturer=Maker %04x" % vendor,
        "A: product=Device %04x" % product,
        "A: serial=S%d" % port,
        "H: descriptors=%s" % descriptors(vendor, product, interfaces),
    ]))
    return "\n\n".join(blocks)


# port: (vendor, product, interfaces)
DEVICES = {
    2: (0xC3DA, 46, [(0xFF, 0x00), (0xFF, 0x01)]),  # the instrument: control and trace
    3: (0xC3DA, 47, [(0xFF, 0x01)]),                # a maker's device with a trace interface only
    4: (0x1234, 46, [(0xFF, 0x00), (0xFF, 0x01)]),  # another vendor, the same interfaces
    5: (0xC3DA, 48, [(0x03, 0x00), (0xFF, 0x02)]),  # the maker's, other classes and subclasses
}

# In the namespace: private /run and /dev, the rules folders replaced, then each device through
# udevadm test and, from the database that it wrote, udevadm info.
NAMESPACE_SCRIPT = r"""
set -e
rules=$1 empty=$2 description=$3 devroot=$4
shift 4
mount -t tmpfs none /run
mkdir -p /run/udev/rules.d
mount --bind "$rules" /etc/udev/rules.d
for folder in /usr/lib/udev/rules.d /lib/udev/rules.d /usr/local/lib/udev/rules.d; do
    if [ -d "$folder" ]; then mount --bind "$empty" "$folder"; fi
done
mount -t tmpfs none "$devroot"
for node in null zero random urandom; do
    touch "$devroot/$node"
    mount --bind "/dev/$node" "$devroot/$node"
done
mount --bind "$devroot" /dev
exec umockdev-run -d "$description" -- sh -c '
    for device in "$@"; do
        echo "@@ test $device"
        udevadm test --action=add "$device" 2>/dev/null
        echo "@@ info $device"
        udevadm info --query=property "$device"
    done' sh "$@"
"""


def tag_set(value):
    return {tag for tag in value.split(":") if tag}


def parse(output):
    """{syspath: (properties printed by udevadm test, its tags, the tags in the database)}"""
    result = {}
    section = device = None
    for line in output.splitlines():
        if line.startswith("@@ "):
            section, device = line[3:].split(" ", 1)
            result.setdefault(device, ({}, set(), set()))
            continue
        if not device or "=" not in line or line.startswith(" "):
            continue
        key, value = line.split("=", 1)
        properties, tags, stored_tags = result[device]
        if section == "info":
            if key == "TAGS":
                stored_tags.update(tag_set(value))
        elif key == "TAGS":
            tags.update(tag_set(value))
        elif key != "CURRENT_TAGS":
            properties[key] = value
    return result


class UdevRule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Where no private mount namespace can be made (a chroot whose / is not a mount point, a
        # user without user namespaces), the rule cannot be tried: a skip, with unshare's reason.
        probe = subprocess.run(UNSHARE + ["true"], capture_output=True, text=True, timeout=30)
        if probe.returncode != 0:
            raise unittest.SkipTest("no private mount namespace here: " + probe.stderr.strip())
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="cendra-udev-"))
        description = cls.work / "devices.umockdev"
        description.write_text("\n\n".join(
            device_record(port, port, *device) for port, device in DEVICES.items()) + "\n")
        cls.paths = []
        for port, (_, _, interfaces) in DEVICES.items():
            cls.paths.append("/sys%s/1-%d" % (HUB, port))
            cls.paths += ["/sys%s/1-%d/1-%d:1.%d" % (HUB, port, port, n)
                          for n in range(len(interfaces))]
        ours = cls.work / "ours"
        ours.mkdir()
        shutil.copy(RULE, ours / RULE.name)
        empty = cls.work / "empty"
        empty.mkdir()
        cls.with_rule = cls.apply(ours, empty, description)
        cls.without = cls.apply(empty, empty, description)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def apply(cls, rules, empty, description):
        devroot = tempfile.mkdtemp(dir=cls.work)
        run = subprocess.run(UNSHARE + ["sh", "-c", NAMESPACE_SCRIPT, "sh", str(rules),
                                        str(empty), str(description), devroot] + cls.paths,
                             capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            raise AssertionError("udevadm test failed (%d): %s" % (run.returncode, run.stderr))
        return parse(run.stdout)

    def effect(self, port, interface=None):
        """What the rule changed on a device (or one of its interfaces): the properties that it
        added or changed, and the tags that it gave."""
        path = "/sys%s/1-%d" % (HUB, port)
        if interface is not None:
            path += "/1-%d:1.%d" % (port, interface)
        self.assertIn(path, self.with_rule, "udevadm test did not run on " + path)
        ours, tags, stored_tags = self.with_rule[path]
        base, base_tags, base_stored_tags = self.without[path]
        self.assertTrue(ours and base, "udevadm test printed no properties for " + path)
        self.assertEqual(base_tags | base_stored_tags, set())
        self.assertEqual(tags, stored_tags, "the tags that udevadm test printed are stored")
        added = {key: value for key, value in ours.items()
                 if base.get(key) != value and key != "USEC_INITIALIZED"}
        return added, tags

    def test_the_rule_under_test_is_read_alone(self):
        properties, _, _ = self.without["/sys%s/1-2/1-2:1.0" % HUB]
        self.assertEqual(properties.get("DEVTYPE"), "usb_interface")
        self.assertNotIn("HARRIK_USB_CLASS", properties)

    def test_interfaces_of_the_makers_vendor_class_get_their_class_and_driver(self):
        cases = [
            ("instrument, control interface", 2, 0, CONTROL),
            ("instrument, trace interface", 2, 1, TRACE),
            ("trace-only device", 3, 0, TRACE),
        ]
        for what, port, interface, guid in cases:
            with self.subTest(what):
                self.assertEqual(self.effect(port, interface),
                                 ({"HARRIK_USB_CLASS": guid, "HARRIK_USB_DRIVER": "harrik-usb"},
                                  set()))

    def test_the_makers_devices_with_such_interfaces_are_tagged_for_the_user(self):
        for what, port, interfaces in [("instrument", 2, ":ff0000:ff0100:"),
                                       ("trace-only device", 3, ":ff0100:")]:
            with self.subTest(what):
                added, tags = self.effect(port)
                self.assertEqual(tags, {"uaccess"})
                # Besides the tag only what usb_id, which the rule asks for, finds in the
                # descriptors; the system's own rules ask for the same.
                self.assertEqual(added.get("ID_USB_INTERFACES"), interfaces)
                self.assertEqual(added.get("ID_VENDOR_ID"), "c3da")
                self.assertEqual({key for key in added if not key.startswith("ID_")}, set())

    def test_other_vendors_and_other_classes_are_left_alone(self):
        cases = [
            ("another vendor's device", 4, None),
            ("another vendor's control interface", 4, 0),
            ("another vendor's trace interface", 4, 1),
            ("the maker's HID interface", 5, 0),
            ("the maker's vendor-class interface of another subclass", 5, 1),
        ]
        for what, port, interface in cases:
            with self.subTest(what):
                self.assertEqual(self.effect(port, interface), ({}, set()))

    def test_the_makers_device_without_such_interfaces_is_not_tagged(self):
        added, tags = self.effect(5)
        self.assertEqual(tags, set())
        self.assertEqual(added.get("ID_USB_INTERFACES"), ":030000:ff0200:")
        self.assertEqual({key for key in added if not key.startswith("ID_")}, set())


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
