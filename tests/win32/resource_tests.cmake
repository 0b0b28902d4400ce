# The resource tests: a program of their own, as they read its resources (resource_test.rc and
# the version resource orva_add_resources makes), and they run orva-rc to make their files.
orva_add_test(win32_resource_test LABEL win32 SOURCES resource_test.cpp LIBS orva_win32)
orva_add_resources(win32_resource_test resource_test.rc DESCRIPTION "Resource tests of the win32 layer")
add_dependencies(win32_resource_test orva-rc)
