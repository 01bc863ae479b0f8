// Pictures of the example plug-ins that the local service answers at /api/shot/<sha>: a PNG, a JPEG
// and a WebP (LocalService/Pictures), made with
//   convert -size 96x96 gradient:'#2b3a67-#e0607e' -depth 8 analog.png
//   convert -size 96x96 radial-gradient:'#f2c14e-#3d5a80' -quality 80 tone.jpg
//   convert -size 96x96 gradient:'#4cb944-#1b4965' w.png && cwebp -q 80 w.png -o wave.webp
#include "LocalService/ExamplePictures.h"
#include "Embedded/examplePicturePng.h"
#include "Embedded/examplePictureJpeg.h"
#include "Embedded/examplePictureWebp.h"

namespace LocalService
{
namespace
{
std::string bytesOf (const unsigned char* data, size_t size) { return std::string (reinterpret_cast<const char*> (data), size); }
}

std::string examplePng() { return bytesOf (examplePicturePng_data, examplePicturePng_size); }
std::string exampleJpeg() { return bytesOf (examplePictureJpeg_data, examplePictureJpeg_size); }
std::string exampleWebp() { return bytesOf (examplePictureWebp_data, examplePictureWebp_size); }
}
