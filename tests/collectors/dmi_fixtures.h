// dmidecode 3.4 output recorded from a two-socket server, and from a board without tables.
#pragma once

namespace DmiFixtures {

constexpr char kHeader[] = "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 3.2.0 present.\n\n";

constexpr char kBios[] = R"(# dmidecode 3.4
Getting SMBIOS data from sysfs.
SMBIOS 3.2.0 present.

Handle 0x0000, DMI type 0, 26 bytes
BIOS Information
	Vendor: Acme
	Version: 1.0.4
	Release Date: 03/14/2018
	Address: 0xF0000
	Runtime Size: 64 kB
	ROM Size: 32 MB
	Characteristics:
		PCI is supported
		BIOS is upgradeable
		BIOS shadowing is allowed
	BIOS Revision: 5.17
	Firmware Revision: 4.40

)";

constexpr char kSystem[] = R"(# dmidecode 3.4
Getting SMBIOS data from sysfs.
SMBIOS 3.2.0 present.

Handle 0x0100, DMI type 1, 27 bytes
System Information
	Manufacturer: Acme Computers
	Product Name: Rackmaster 640: Rev B
	Version: Not Specified
	Serial Number: 4XK1LM2
	UUID: 4c4c4544-0058-4b10-8031-b4c04f4c4d32
	Wake-up Type: Power Switch
	SKU Number: SKU=NotProvided;ModelName=Rackmaster 640
	Family: Rackmaster

)";

constexpr char kProcessors[] = R"(# dmidecode 3.4
Getting SMBIOS data from sysfs.
SMBIOS 3.2.0 present.

Handle 0x0400, DMI type 4, 48 bytes
Processor Information
	Socket Designation: CPU1
	Type: Central Processor
	Family: Xeon
	Manufacturer: Intel
	ID: 54 06 05 00 FF FB EB BF
	Signature: Type 0, Family 6, Model 85, Stepping 4
	Flags:
		FPU (Floating-point unit on-chip)
		VME (Virtual mode extension)
	Version: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz
	Voltage: 1.8 V
	External Clock: 100 MHz
	Max Speed: 4000 MHz
	Current Speed: 2100 MHz
	Status: Populated, Enabled
	Upgrade: Socket LGA3647-1
	Core Count: 16
	Core Enabled: 16
	Thread Count: 32
	Characteristics:
		64-bit capable
		Multi-Core

Handle 0x0401, DMI type 4, 48 bytes
Processor Information
	Socket Designation: CPU2
	Type: Central Processor
	Family: Xeon
	Manufacturer: Intel
	Version: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz
	Max Speed: 4000 MHz
	Current Speed: 2100 MHz
	Status: Populated, Enabled
	Core Count: 16
	Core Enabled: 16
	Thread Count: 32

)";

constexpr char kSecondProcessor[] = R"(# dmidecode 3.4
Getting SMBIOS data from sysfs.
SMBIOS 3.2.0 present.

Handle 0x0401, DMI type 4, 48 bytes
Processor Information
	Socket Designation: CPU2
	Manufacturer: Intel
	Core Count: 16
	Thread Count: 32

)";

constexpr char kSystemBoot[] = R"(# dmidecode 3.4
Getting SMBIOS data from sysfs.
SMBIOS 3.2.0 present.

Handle 0x2000, DMI type 32, 11 bytes
System Boot Information
	Status: No errors detected

)";

// A board without DMI tables: dmidecode exits 1 after the notice.
constexpr char kNoTables[] = "# dmidecode 3.4\nScanning /dev/mem for entry point.\n# No SMBIOS nor DMI entry point found, sorry.\n";

}  // namespace DmiFixtures
