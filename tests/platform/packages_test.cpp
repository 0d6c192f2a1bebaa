// The package identity stand-ins: a family name answered in two calls (the
// length, then the text), and a family that counts as installed once
// `vocari-sim package-add` has installed a package of it.
#include <gtest/gtest.h>

#include "platform/sim/sim_packages.h"
#include "platform/win/packages.h"
#include "tests/platform/sim_fixture.h"
#include "tests/platform/tool_runner.h"

namespace packages_test {

namespace {

class Packages : public SimFixture {};

// Asks for the length with no buffer, then tries one character too few, which must fail and write
// the needed length back, and last the exact length. That length includes the terminator, which is
// cut off at the end: 24 for a family name of 23 characters.
WideString familyOf(const char16_t* name, const char16_t* publisher) {
    // PACKAGE_ID holds non-const pointers, so the texts are copied into strings that live through
    // all three calls.
    WideString n(name), p(publisher);
    PACKAGE_ID id{};
    id.name = n.data();
    id.publisher = p.data();
    UINT32 length = 0;
    EXPECT_EQ(PackageFamilyNameFromId(&id, &length, nullptr), 122);
    WideString family(length, u'\0');
    UINT32 tooShort = length - 1;
    EXPECT_EQ(PackageFamilyNameFromId(&id, &tooShort, family.data()), 122);
    EXPECT_EQ(tooShort, length);
    EXPECT_EQ(PackageFamilyNameFromId(&id, &length, family.data()), 0);
    family.resize(length - 1);
    return family;
}

// Counts with no room for names, so the expected result is 0 when nothing is installed and 122
// when there is something to return. The count starts at 7 to show that the call wrote it.
UINT32 installedCount(const WideString& family, LONG expected) {
    UINT32 count = 7, bufferLength = 0;
    EXPECT_EQ(FindPackagesByPackageFamily(family.c_str(), PACKAGE_FILTER_HEAD | PACKAGE_FILTER_DIRECT, &count, nullptr,
                                          &bufferLength, nullptr, nullptr),
              expected);
    return count;
}

TEST_F(Packages, AFamilyNameIsTheNameAndAPublisherIdAndCountsOnceInstalled) {
    const WideString family = familyOf(u"Acme.Desk", u"CN=Acme");
    ASSERT_EQ(family.size(), std::string("Acme.Desk_").size() + 13);
    EXPECT_EQ(family.substr(0, 10), u"Acme.Desk_");
    EXPECT_EQ(family, familyOf(u"Acme.Desk", u"CN=Acme")) << "the same identity, the same family";
    EXPECT_NE(family, familyOf(u"Acme.Desk", u"CN=Other"));
    EXPECT_EQ(installedCount(family, 0), 0u);

    const ToolRun added = runSimTool({"package-add", "Acme.Desk", "CN=Acme", "2.0.0.0"});
    ASSERT_EQ(added.exitCode, 0) << added.errors;
    const std::string familyText(family.begin(), family.end());
    // The first 10 characters of the family are "Acme.Desk_", so substr(10) is the publisher id,
    // which also ends the full package name.
    EXPECT_EQ(added.output, "installed Acme.Desk_2.0.0.0_neutral__" + familyText.substr(10) + " (family " + familyText + ")\n");
    EXPECT_EQ(installedCount(family, 122), 1u);
    // Family names compare without regard to case.
    WideString upper = family;
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    EXPECT_EQ(installedCount(upper, 122), 1u);

    // Now there is room for one name: 27 characters up to the double underscore, 13 of publisher
    // id and a terminator make 41 of the 64.
    UINT32 count = 1, bufferLength = 64;
    LPWSTR names[1] = {};
    WCHAR buffer[64] = {};
    ASSERT_EQ(FindPackagesByPackageFamily(family.c_str(), PACKAGE_FILTER_HEAD, &count, names, &bufferLength, buffer, nullptr),
              0);
    EXPECT_EQ(WideString(names[0]), u"Acme.Desk_2.0.0.0_neutral__" + family.substr(10));
}

}  // namespace

}  // namespace packages_test
