#pragma once
// Installed packages of the simulated machine: machine.json's "packages"
// section, [{"name", "publisher", "version"}]. A package's family name is its
// name, "_" and a 13-character publisher id made from the publisher. Windows
// hashes the publisher for it; the machine uses a hash of its own, as nothing
// reads the id except to compare it. Functions return an empty string on
// success, else the reason.
#include <string>
#include <vector>

struct SimPackage {
    std::string name;
    std::string publisher;
    std::string version = "1.0.0.0";
};

// Installs the package (or replaces the one of the same name and publisher).
std::string installSimPackage(const SimPackage& package);
std::vector<SimPackage> simPackages();
std::string simPackageFamilyName(const std::string& name, const std::string& publisher);
std::string simPackageFullName(const SimPackage& package);
