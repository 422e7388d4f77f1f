/*
 * Feeds faulty manifests to MakeVirtualDevice and compares the error text it throws, one
 * parameterized test run per mistake. Each case carries its manifest as raw text, so that broken
 * JSON can be tested in the same way as wrong members and values. The test body adds the
 * manifest's name in front of the expected message, which the cases therefore leave out. Loading
 * must end in a std::runtime_error; a manifest that is accepted fails the test.
 */
#include <fstream>

#include "drivers/tests/VirtualDeviceTestSupport.h"

namespace virtual_tests {
namespace {

// The name becomes the last part of the test's name, so it must be unique within the list and
// consist of letters, digits and underscores, as GoogleTest demands.
struct MalformedCase {
  std::string name;
  std::string manifest;
  std::string expectedMessage;  // the whole message after "bad.json: "
};

// Has no fixture state: everything a run needs comes from its parameter, so the cases can run in
// any order or side by side.
class MalformedManifest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedManifest, IsRefusedWithOneClearMessage) {
  const auto& c = GetParam();
  try {
    // The second argument is the folder in which data files are looked up, and the third is the
    // name that errors begin with. The missing data file case relies on the temporary folder
    // holding no file of that name.
    drivers::MakeVirtualDevice(c.manifest, std::filesystem::temp_directory_path(), "bad.json");
    // Reached only when loading did not throw. FAIL records the failure and returns from the test
    // body, so the handler below is not involved.
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    // Compares the complete text, so any change to the wording, the path or the position of an
    // error must be repeated in the cases below.
    EXPECT_EQ(std::string(e.what()), "bad.json: " + c.expectedMessage);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, MalformedManifest,
    ::testing::Values(
        MalformedCase{
            "SyntaxError", "{\n  \"objects\": [\n    {\"name\": \"a\",}\n  ]\n}",
            "line 3, column 18: syntax error while parsing object key - unexpected '}'; expected string literal"},
        MalformedCase{"NotAnObject", "[1]", "/: a manifest is a JSON object"},
        MalformedCase{
            "WrongType",
            R"({"objects": [{"name": "a"}, {"name": "b"}, {"name": "c", "properties": {"WPD_OBJECT_SIZE": "big"}}]})",
            "/objects/2/properties/WPD_OBJECT_SIZE: expected an unsigned integer, found a string"},
        MalformedCase{"NegativeSize", R"({"objects": [{"name": "a", "properties": {"WPD_OBJECT_SIZE": -1}}]})",
                      "/objects/0/properties/WPD_OBJECT_SIZE: the number -1 is out of range here"},
        MalformedCase{"UnknownPropertyName", R"({"properties": {"WPD_DEVICE_BATTERY": 80}})",
                      "/properties/WPD_DEVICE_BATTERY: unknown property name \"WPD_DEVICE_BATTERY\""},
        MalformedCase{"UnknownGuidName", R"({"objects": [{"name": "a", "contentType": "WPD_CONTENT_TYPE_PHOTO"}]})",
                      "/objects/0/contentType: unknown GUID \"WPD_CONTENT_TYPE_PHOTO\" (expected a WPD name or "
                      "registry text {...})"},
        MalformedCase{
            "BadDate",
            R"({"objects": [{"name": "a", "children": [{"name": "b", "properties": {"WPD_OBJECT_DATE_MODIFIED": "2024-02-30T10:00:00"}}]}]})",
            "/objects/0/children/0/properties/WPD_OBJECT_DATE_MODIFIED: \"2024-02-30T10:00:00\" is not a local date "
            "\"YYYY-MM-DDTHH:MM:SS\" after 1900"},
        MalformedCase{"MissingDataFile", R"({"objects": [{"name": "a.jpg", "file": "no-such-file-here.jpg"}]})",
                      "/objects/0/file: data file \"no-such-file-here.jpg\" not found beside the manifest"},
        MalformedCase{"DataFileOutsideItsFolder", R"({"objects": [{"name": "a", "file": "../etc/passwd"}]})",
                      "/objects/0/file: data file \"../etc/passwd\" must lie beside the manifest (a relative path "
                      "inside its folder)"},
        MalformedCase{"TwoKindsOfData", R"({"objects": [{"name": "a", "text": "x", "size": 3}]})",
                      "/objects/0/size: give only one of text, base64, file and size"},
        MalformedCase{"MisspeltMember", R"({"objects": [{"name": "a", "chidlren": []}]})",
                      "/objects/0/chidlren: unknown member \"chidlren\""},
        MalformedCase{"UnknownResult", R"({"faults": [{"call": "IStream.Read", "result": "E_BROKEN"}]})",
                      "/faults/0/result: unknown result code \"E_BROKEN\""},
        MalformedCase{
            "FaultWithoutOperation", R"({"faults": [{"call": "Read", "result": "E_FAIL"}]})",
            "/faults/0/call: expected \"Interface.Method\", for example \"IPortableDeviceContent.EnumObjects\""},
        MalformedCase{"ValueFaultOnAGetter",
                      R"({"valueFaults": [{"call": "IPortableDeviceValues.GetStringValue", "result": "E_FAIL"}]})",
                      "/valueFaults/0/call: expected \"CoCreateInstance\" or a Set method of IPortableDeviceValues, "
                      "for example \"IPortableDeviceValues.SetStringValue\""},
        MalformedCase{"ValueFaultOnAnUnknownKey",
                      R"({"valueFaults": [{"call": "IPortableDeviceValues.SetStringValue", "key": "WPD_OBJECT_NAM",
                                           "result": "E_FAIL"}]})",
                      "/valueFaults/0/key: unknown property name \"WPD_OBJECT_NAM\""},
        MalformedCase{"CreationFaultWithoutClass",
                      R"({"valueFaults": [{"call": "CoCreateInstance", "result": "E_FAIL"}]})",
                      "/valueFaults/0: a CoCreateInstance fault needs \"class\""},
        MalformedCase{"CreationFaultOfAnotherClass",
                      R"({"valueFaults": [{"call": "CoCreateInstance", "class": "CLSID_PortableDeviceManager",
                                           "result": "E_FAIL"}]})",
                      "/valueFaults/0/class: expected a value class: CLSID_PortableDeviceValues, "
                      "CLSID_PortableDeviceKeyCollection, CLSID_PortableDevicePropVariantCollection or "
                      "CLSID_PortableDeviceValuesCollection"},
        MalformedCase{"SucceedingNameFailure", R"({"friendlyName": {"fail": "S_OK"}})",
                      "/friendlyName/fail: a failing query needs a failure code"},
        MalformedCase{"DuplicateIdentifier", R"({"objects": [{"id": "x"}, {"id": "x"}]})",
                      "/objects/1/id: identifier used twice"},
        MalformedCase{"DanglingReference", R"({"objects": [{"id": "x", "children": [{"ref": "y"}]}]})",
                      "/objects/0/children/0/ref: no object has the identifier \"y\""},
        MalformedCase{"PointerEscapesSlash", R"({"hints": {"a/b": []}})",
                      "/hints/a~1b: unknown GUID \"a/b\" (expected a WPD name or registry text {...})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace virtual_tests
