// A game that is just enough to be played: one room, players who walk in it.

float MOVETYPE_WALK = 3;
float SOLID_SLIDEBOX = 3;
float FL_CLIENT = 8;
float DAMAGE_NO = 0;

void() main = {};

void() worldspawn = {
	// Every server sends players as this model; it must be known before anyone joins.
	precache_model("progs/player.mdl");
};

// Where players appear.
void() info_player_start = {};

void() StartFrame = {};
void() PlayerPreThink = {};
void() PlayerPostThink = {};
void() ClientKill = {};

void() ClientConnect = {
	bprint(self.netname);
	bprint(" joined the test room\n");
};

void() PutClientInServer = {
	local entity spot;
	spot = find(world, classname, "info_player_start");
	self.classname = "player";
	self.health = 100;
	self.takedamage = DAMAGE_NO;
	self.solid = SOLID_SLIDEBOX;
	self.movetype = MOVETYPE_WALK;
	self.flags = FL_CLIENT;
	self.view_ofs = '0 0 22';
	setmodel(self, "progs/player.mdl");
	self.angles = spot.angles;
	self.fixangle = 1;
	setorigin(self, spot.origin + '0 0 1');
	setsize(self, '-16 -16 -24', '16 16 32');
};

void() ClientDisconnect = {
	bprint(self.netname);
	bprint(" left the test room\n");
};

void() SetNewParms = {};
void() SetChangeParms = {};
