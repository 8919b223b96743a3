// The stand-in for the DivX exporter: found as the system looks it up, answering as the installed one does.

#include <QuickTimeTesting/TRecordingExporter.h>

#include <QuickTime/QuickTime.h>

#include <gtest/gtest.h>

namespace {

TEST(TDivXExporterTest, FoundUnderTheMakersDescriptionAndRefusesProcedures)
{
    ASSERT_EQ(EnterMovies(), noErr);
    ComponentDescription lookUp{MovieExportType, FourCC("VfW "), FourCC("DARC"), 0x80000, 0x80000};
    EXPECT_EQ(FindNextComponent(nullptr, &lookUp), nullptr);   // none is provided
    {
        TRecordingExporter divx(DivXExporterOptions());
        ASSERT_NE(divx.Component(), nullptr);
        EXPECT_EQ(FindNextComponent(nullptr, &lookUp), divx.Component());
        ComponentInstance ci = OpenComponent(divx.Component());
        ASSERT_NE(ci, nullptr);
        EXPECT_EQ(GetComponentVersion(ci), 0x06800000);
        EXPECT_EQ(CallComponentCanDo(ci, kMovieExportFromProceduresToDataRefSelect), 0);
        EXPECT_EQ(CallComponentCanDo(ci, kMovieExportToDataRefSelect), 1);
        EXPECT_EQ(CallComponentCanDo(ci, kMovieExportAddDataSourceSelect), 1);
        CloseComponent(ci);
    }
    EXPECT_EQ(FindNextComponent(nullptr, &lookUp), nullptr);
}

}   // namespace
