// Every text of the status line on the real window, measured against the label as the toolkit
// lays it out and draws it: each must fit whole inside the label, and the window must keep its
// size whatever the line says. Run at the normal font size and with the fonts 1.5 times as large
// (GDK_DPI_SCALE), in English and in the language of each message catalog
// (CENDRA_STATUS_LANGUAGE, with the locale to match). Pictures of the line with every text, and of
// the window with the tallest, go to $CENDRA_ARTIFACTS/status-line.
#include "GuiTest.h"
#include "app/Application.h"
#include "app/StatusTexts.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <memory>
#include <wx/stattext.h>

namespace
{

// The resolution at which GTK lays out text on this display before any scaling.
constexpr double kBaseResolution = 96.0;
// The room around the line in the pictures, and how many lines stand side by side in the picture
// of every text.
constexpr int kMargin = 6;
constexpr std::size_t kColumns = 6;

// Read as GTK reads it, in the C locale: the program sets the user's locale, whose decimal point
// may be a comma.
double FontScale()
{
    double scale = 1.0;
    if (const char* text = std::getenv("GDK_DPI_SCALE"))
        wxString(text).ToCDouble(&scale);
    return scale;
}

std::filesystem::path PictureFolder()
{
    const char* artifacts = std::getenv("CENDRA_ARTIFACTS");
    std::filesystem::path folder = artifacts ? artifacts : "artifacts";
    folder /= "status-line";
    std::filesystem::create_directories(folder);
    return folder;
}

// The language of a message catalog that the texts are in, or empty for English.
std::string Language()
{
    const char* language = std::getenv("CENDRA_STATUS_LANGUAGE");
    return language ? language : "";
}

std::string PictureName(const char* what)
{
    const std::string language = Language();
    return wxString::Format("%s%s%s-%gx.png", what, language.empty() ? "" : "-", language,
                            FontScale())
        .ToStdString();
}

struct SurfaceDeleter
{
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// The window as the toolkit draws it.
Surface Draw(GtkWidget* window)
{
    Surface picture(cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
                                               gtk_widget_get_allocated_width(window),
                                               gtk_widget_get_allocated_height(window)));
    cairo_t* cr = cairo_create(picture.get());
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    return picture;
}

// Lets the toolkit handle what is queued and then lay the window out anew, as it does before it
// next draws.
void LayOut(GtkWidget* window)
{
    GuiTest::Settle();
    gtk_container_check_resize(GTK_CONTAINER(window));
}

class StatusLine : public testing::Test
{
protected:
    void SetUp() override
    {
        frame = new GuiTest::CRecordingFrame;
        frame->Show();
        GuiTest::Settle();
        line = GuiTest::Find<wxStaticText>(frame, "ID_STATIC_TEXT");
        ASSERT_NE(line, nullptr);
        label = static_cast<GtkWidget*>(line->GetHandle());
        window = static_cast<GtkWidget*>(frame->GetHandle());
    }
    void TearDown() override { GuiTest::DestroyFrame(frame); }

    GuiTest::CRecordingFrame* frame = nullptr;
    wxStaticText* line = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* window = nullptr;
};

TEST_F(StatusLine, TextsAreLaidOutInTheScaledFont)
{
    const double resolution =
        pango_cairo_context_get_resolution(gtk_widget_get_pango_context(label));
    EXPECT_DOUBLE_EQ(resolution, kBaseResolution * FontScale());
}

// Measured in a catalog's language, the texts are that language's: a run that fell back to
// English would measure the English texts again.
TEST_F(StatusLine, TextsAreInTheLanguageOfTheRun)
{
    const wxString english = "Please connect your Cendra to the USB port.";
    if (Language().empty())
        EXPECT_EQ(StatusTexts::Connect(), english);
    else
        EXPECT_NE(StatusTexts::Connect(), english) << "no texts in " << Language();
}

TEST_F(StatusLine, ShowsEveryTextWholeAndKeepsTheWindowsSize)
{
    const std::vector<wxString> texts = StatusTexts::All();
    const wxSize windowSize = frame->GetSize();
    GtkAllocation box;
    gtk_widget_get_allocation(label, &box);
    EXPECT_EQ(box.width, 400) << "the line keeps the layout's width";
    int lineX = 0, lineY = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(label, window, 0, 0, &lineX, &lineY));

    // The picture of every text: the line with each, in rows of kColumns.
    const int cellWidth = box.width + 2 * kMargin;
    const int cellHeight = box.height + 2 * kMargin;
    const int rows = static_cast<int>((texts.size() + kColumns - 1) / kColumns);
    Surface sheet(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cellWidth * kColumns, cellHeight * rows));
    cairo_t* sheetPen = cairo_create(sheet.get());
    int mostLines = 0;
    wxString tallest;
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        const wxString& text = texts[i];
        SCOPED_TRACE(text.utf8_string());
        frame->SetStatusText(text);
        LayOut(window);

        PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
        EXPECT_EQ(wxString::FromUTF8(pango_layout_get_text(layout)), text);
        EXPECT_FALSE(pango_layout_is_ellipsized(layout));
        PangoRectangle ink, logical;
        pango_layout_get_pixel_extents(layout, &ink, &logical);
        // The lines break within the box's width, none is wider than where they break, and all of
        // them lie inside its height; all that the letters cover lies inside what the label
        // paints.
        EXPECT_LE(pango_layout_get_width(layout), box.width * PANGO_SCALE);
        EXPECT_LE(logical.width * PANGO_SCALE, pango_layout_get_width(layout));
        int x = 0, y = 0;
        gtk_label_get_layout_offsets(GTK_LABEL(label), &x, &y);
        EXPECT_GE(y + logical.y, box.y);
        EXPECT_LE(y + logical.y + logical.height, box.y + box.height);
        GtkAllocation painted;
        gtk_widget_get_clip(label, &painted);
        EXPECT_GE(x + ink.x, painted.x);
        EXPECT_GE(y + ink.y, painted.y);
        EXPECT_LE(x + ink.x + ink.width, painted.x + painted.width);
        EXPECT_LE(y + ink.y + ink.height, painted.y + painted.height);
        gtk_widget_get_allocation(label, &box);
        EXPECT_EQ(frame->GetSize(), windowSize);

        const int lines = pango_layout_get_line_count(layout);
        if (lines > mostLines)
        {
            mostLines = lines;
            tallest = text;
        }
        const Surface shot = Draw(window);
        const double left = static_cast<double>(i % kColumns) * cellWidth;
        const double top = static_cast<double>(i / kColumns) * cellHeight;
        cairo_set_source_surface(sheetPen, shot.get(), left + kMargin - lineX,
                                 top + kMargin - lineY);
        cairo_rectangle(sheetPen, left, top, cellWidth, cellHeight);
        cairo_fill(sheetPen);
    }
    cairo_destroy(sheetPen);
    // The texts that are longer than the line are wrapped, not cut.
    EXPECT_GT(mostLines, 1);
    std::printf("%zu texts, the tallest of %d lines: %s\n", texts.size(), mostLines,
                tallest.utf8_string().c_str());

    const std::filesystem::path folder = PictureFolder();
    EXPECT_EQ(cairo_surface_write_to_png(sheet.get(), (folder / PictureName("every-text")).c_str()),
              CAIRO_STATUS_SUCCESS);
    frame->SetStatusText(tallest);
    LayOut(window);
    EXPECT_EQ(cairo_surface_write_to_png(Draw(window).get(),
                                         (folder / PictureName("window-tallest")).c_str()),
              CAIRO_STATUS_SUCCESS);
    std::printf("pictures: %s\n", folder.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    return GuiTest::Run(argc, argv, new Kelm::CApplication("Cendra OS Update", 111, 212, 0));
}
