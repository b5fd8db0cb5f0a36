// Writes the game data of our own that the test servers run, beside the progs.dat that
// the QuakeC compiler puts into ROOT/id1:
//   id1/maps/start.bsp     a closed box room (BSP29): the collision trees a server needs
//                          (the point hull and the hulls for player-sized and large
//                          boxes), one empty leaf inside, and the entities worldspawn and
//                          info_player_start. Servers do not draw: no faces or textures.
//   id1/progs/player.mdl   one triangle as the player model, which servers precache.
//   id1/gfx.wad            an empty WAD2, which QuakeSpasm loads even when dedicated.
//   quakespasm.pak         the files with a folder in their name once more, packed: a
//                          QuakeSpasm without the registered game's data reads no such
//                          file from a plain folder and takes a pak0.pak that is not
//                          the original as a modified game, which it refuses; the pak in
//                          the base folder named after the engine it takes as its own.
// Usage: make_gamedata ROOT
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int BspVersion = 29;
enum Lump {
  Entities,
  Planes,
  Textures,
  Vertexes,
  Visibility,
  Nodes,
  Texinfo,
  Faces,
  Lighting,
  Clipnodes,
  Leafs,
  Marksurfaces,
  Edges,
  Surfedges,
  Models,
  LumpCount
};
constexpr int ContentsEmpty = -1;
constexpr int ContentsSolid = -2;

// Little-endian writer for one lump.
struct Bytes {
  std::string Data;
  void I32(std::int32_t V) {
    for (int i = 0; i < 4; ++i)
      Data.push_back(static_cast<char>((static_cast<std::uint32_t>(V) >> (8 * i)) & 0xff));
  }
  void I16(std::int16_t V) {
    Data.push_back(static_cast<char>(V & 0xff));
    Data.push_back(static_cast<char>((static_cast<std::uint16_t>(V) >> 8) & 0xff));
  }
  void F32(float V) {
    std::uint32_t U;
    std::memcpy(&U, &V, 4);
    I32(static_cast<std::int32_t>(U));
  }
};

// The room's inside: the space a point may be in.
constexpr int Half[3] = {256, 256, 128};

// One side of a box: a plane along an axis at +Dist or -Dist. Solid lies beyond it.
struct Side {
  int Axis;
  bool Positive;
};
constexpr Side Sides[6] = {{0, true}, {0, false}, {1, true}, {1, false}, {2, true}, {2, false}};

std::string MakeMap() {
  // Hull 0 is the point hull, walked through the nodes; hulls 1 and 2 are where the
  // origin of a box of player size (-16 -16 -24, 16 16 32) and of large size (-32 -32 -24,
  // 32 32 64) may be, walked through the clipnodes. Each is the room shrunk by its box.
  const int HullMin[3][3] = {{0, 0, 0}, {-16, -16, -24}, {-32, -32, -24}};
  const int HullMax[3][3] = {{0, 0, 0}, {16, 16, 32}, {32, 32, 64}};

  Bytes planes;
  for (int h = 0; h < 3; ++h) {
    for (const Side& s : Sides) {
      // Normals always point along +axis; the plane's distance places the wall.
      const float Dist = s.Positive ? static_cast<float>(Half[s.Axis] - HullMax[h][s.Axis])
                                    : static_cast<float>(-Half[s.Axis] - HullMin[h][s.Axis]);
      for (int a = 0; a < 3; ++a) planes.F32(a == s.Axis ? 1.0f : 0.0f);
      planes.F32(Dist);
      planes.I32(s.Axis);  // an axial plane's type is its axis
    }
  }

  // A chain of six tests, one a wall: beyond the wall is solid, within it the next
  // test, and within the last the room. For the +axis wall "beyond" is the front side;
  // for the -axis wall it is the back.
  Bytes nodes, clipnodes;
  for (int i = 0; i < 6; ++i) {
    const bool Last = i == 5;
    // Node children: a node index, or -1 - leaf for a leaf (leaf 0 solid, leaf 1 room).
    const std::int16_t Inside =
        Last ? static_cast<std::int16_t>(-1 - 1) : static_cast<std::int16_t>(i + 1);
    const std::int16_t Outside = -1 - 0;
    nodes.I32(i);
    nodes.I16(Sides[i].Positive ? Outside : Inside);
    nodes.I16(Sides[i].Positive ? Inside : Outside);
    for (int a = 0; a < 3; ++a) nodes.I16(static_cast<std::int16_t>(-Half[a]));
    for (int a = 0; a < 3; ++a) nodes.I16(static_cast<std::int16_t>(Half[a]));
    nodes.I16(0);  // first face
    nodes.I16(0);  // face count
  }
  for (int h = 1; h <= 2; ++h) {
    const int First = (h - 1) * 6;
    for (int i = 0; i < 6; ++i) {
      const bool Last = i == 5;
      // Clipnode children: a clipnode index or the contents themselves.
      const std::int16_t Inside = Last ? static_cast<std::int16_t>(ContentsEmpty)
                                       : static_cast<std::int16_t>(First + i + 1);
      const std::int16_t Outside = ContentsSolid;
      clipnodes.I32(h * 6 + i);
      clipnodes.I16(Sides[i].Positive ? Outside : Inside);
      clipnodes.I16(Sides[i].Positive ? Inside : Outside);
    }
  }

  Bytes leafs;
  for (int l = 0; l < 2; ++l) {
    leafs.I32(l == 0 ? ContentsSolid : ContentsEmpty);
    leafs.I32(-1);  // no visibility data: everything sees everything
    for (int a = 0; a < 3; ++a) leafs.I16(static_cast<std::int16_t>(l == 0 ? 0 : -Half[a]));
    for (int a = 0; a < 3; ++a) leafs.I16(static_cast<std::int16_t>(l == 0 ? 0 : Half[a]));
    leafs.I16(0);                // first mark surface
    leafs.I16(0);                // mark surface count
    leafs.Data.append(4, '\0');  // ambient sound levels
  }

  Bytes models;
  for (int a = 0; a < 3; ++a) models.F32(static_cast<float>(-Half[a] - 1));
  for (int a = 0; a < 3; ++a) models.F32(static_cast<float>(Half[a] + 1));
  for (int a = 0; a < 3; ++a) models.F32(0.0f);  // origin
  models.I32(0);                                 // hull 0: node 0
  models.I32(0);                                 // hull 1: clipnode 0
  models.I32(6);                                 // hull 2: clipnode 6
  models.I32(0);                                 // hull 3: unused
  models.I32(1);                                 // leaves that take part in visibility: the room
  models.I32(0);                                 // first face
  models.I32(0);                                 // face count

  Bytes textures;
  textures.I32(0);  // no textures

  Bytes entities;
  entities.Data =
      "{\n\"classname\" \"worldspawn\"\n\"message\" \"Test room\"\n}\n"
      "{\n\"classname\" \"info_player_start\"\n\"origin\" \"0 0 0\"\n\"angle\" \"90\"\n}\n";
  entities.Data.push_back('\0');

  std::vector<std::string> lumps(LumpCount);
  lumps[Entities] = entities.Data;
  lumps[Planes] = planes.Data;
  lumps[Textures] = textures.Data;
  lumps[Nodes] = nodes.Data;
  lumps[Clipnodes] = clipnodes.Data;
  lumps[Leafs] = leafs.Data;
  lumps[Models] = models.Data;

  // Header, then each lump at a 4-byte aligned offset.
  Bytes file;
  file.I32(BspVersion);
  std::size_t Offset = 4 + 8 * LumpCount;
  std::string body;
  for (const std::string& l : lumps) {
    file.I32(static_cast<std::int32_t>(Offset + body.size()));
    file.I32(static_cast<std::int32_t>(l.size()));
    body += l;
    body.append((4 - body.size() % 4) % 4, '\0');
  }
  return file.Data + body;
}

// An alias model (IDPO version 6) of one triangle with one 8x8 skin and one frame.
std::string MakeModel() {
  constexpr int SkinSize = 8, Verts = 3;
  Bytes m;
  m.Data = "IDPO";
  m.I32(6);
  for (int a = 0; a < 3; ++a) m.F32(1.0f);                      // scale
  for (int a = 0; a < 3; ++a) m.F32(a == 2 ? -24.0f : -16.0f);  // scale origin
  m.F32(40.0f);                                                 // bounding radius
  m.F32(0.0f), m.F32(0.0f), m.F32(22.0f);                       // eye position
  m.I32(1);                                                     // skins
  m.I32(SkinSize), m.I32(SkinSize);
  m.I32(Verts);
  m.I32(1);      // triangles
  m.I32(1);      // frames
  m.I32(0);      // sync type
  m.I32(0);      // flags
  m.F32(32.0f);  // size
  m.I32(0);      // a single skin
  m.Data.append(SkinSize * SkinSize, '\x0f');
  const int St[Verts][2] = {{0, 0}, {SkinSize - 1, 0}, {0, SkinSize - 1}};
  for (const auto& v : St) m.I32(0), m.I32(v[0]), m.I32(v[1]);  // on seam, s, t
  m.I32(1);                                                     // faces front
  for (int v = 0; v < Verts; ++v) m.I32(v);
  m.I32(0);  // a single frame
  const unsigned char Pos[Verts][3] = {{0, 0, 0}, {32, 0, 0}, {16, 32, 56}};
  auto Vertex = [&m](const unsigned char* P) {
    for (int a = 0; a < 3; ++a) m.Data.push_back(static_cast<char>(P[a]));
    m.Data.push_back('\0');  // light normal index
  };
  const unsigned char Min[3] = {0, 0, 0}, Max[3] = {32, 32, 56};
  Vertex(Min);
  Vertex(Max);
  m.Data.append("player\0\0\0\0\0\0\0\0\0\0", 16);
  for (const auto* p : Pos) Vertex(p);
  return m.Data;
}

// A WAD2 without lumps.
std::string MakeWad() {
  Bytes w;
  w.Data = "WAD2";
  w.I32(0);   // lumps
  w.I32(12);  // directory right after the header
  return w.Data;
}

// A PACK of the given files, each as (name in the pack, contents).
std::string MakePack(const std::vector<std::pair<std::string, std::string>>& Files) {
  std::string body;
  Bytes dir;
  for (const auto& [Name, Content] : Files) {
    std::string Entry = Name;
    Entry.resize(56, '\0');
    dir.Data += Entry;
    dir.I32(static_cast<std::int32_t>(12 + body.size()));
    dir.I32(static_cast<std::int32_t>(Content.size()));
    body += Content;
  }
  Bytes head;
  head.Data = "PACK";
  head.I32(static_cast<std::int32_t>(12 + body.size()));
  head.I32(static_cast<std::int32_t>(dir.Data.size()));
  return head.Data + body + dir.Data;
}

bool WriteFile(const std::filesystem::path& Path, const std::string& Content) {
  std::error_code ignored;
  std::filesystem::create_directories(Path.parent_path(), ignored);
  std::ofstream out(Path, std::ios::binary);
  out << Content;
  return out.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_gamedata ROOT\n");
    return 2;
  }
  const std::filesystem::path Root = argv[1];
  const std::vector<std::pair<std::string, std::string>> Files = {
      {"maps/start.bsp", MakeMap()},
      {"progs/player.mdl", MakeModel()},
      {"gfx.wad", MakeWad()},
  };
  bool Ok = true;
  for (const auto& [Name, Content] : Files) Ok = WriteFile(Root / "id1" / Name, Content) && Ok;
  Ok = WriteFile(Root / "quakespasm.pak", MakePack(Files)) && Ok;
  return Ok ? 0 : 1;
}
